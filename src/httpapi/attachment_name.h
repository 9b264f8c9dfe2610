// The filename rule of uploaded attachments. Database-free: the client checks a name the same
// way before it sends a file.
#ifndef OSTREL_HTTPAPI_ATTACHMENT_NAME_H_
#define OSTREL_HTTPAPI_ATTACHMENT_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

namespace ostrel::httpapi {

inline constexpr size_t kMaxAttachmentNameBytes = 200;

// The accepted name of a raw upload name, or the empty text when it is refused. Backslashes
// count as slashes and only the last path element is kept (trailing slashes dropped); that base
// name is refused when it is ".", ".." or "/", longer than 200 bytes, ends in a dot or a space,
// holds one of : < > " | ? *, a control character (U+0000-U+001F, U+007F-U+009F) or bytes that
// are not UTF-8, or when its part before the first dot is a reserved device name of Windows
// (CON, PRN, AUX, NUL, COM1-COM9, LPT1-LPT9, any case). Anything else is kept as it is.
[[nodiscard]] std::string AttachmentName(std::string_view raw);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_ATTACHMENT_NAME_H_
