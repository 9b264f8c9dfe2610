// The filename rule of uploaded attachments. Database-free: the client checks a name the same
// way before it sends a file.
#ifndef OSTREL_HTTPAPI_ATTACHMENT_NAME_H_
#define OSTREL_HTTPAPI_ATTACHMENT_NAME_H_

#include <cstddef>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

namespace ostrel::httpapi {

inline constexpr size_t kMaxAttachmentNameBytes = 200;

// The accepted name of a raw upload name, or the reason it is refused (a sentence for the
// invalid_name answer). Backslashes count as slashes and only the last path element is kept
// (trailing slashes dropped); bytes that are not UTF-8 become U+FFFD, so a name that came as
// bytes is kept in a form the database and JSON can hold. That base name is refused when it is
// empty, ".", ".." or "/", longer than 200 bytes, ends in a dot or a space, holds one of
// : < > " | ? *, a control character (U+0000-U+001F, U+007F-U+009F) or a bidirectional control
// (U+202A-U+202E, U+2066-U+2069, which make "report<U+202E>gpj.exe" show as "reportexe.jpg"),
// or when its part before the first dot is a reserved device name of Windows (CON, PRN, AUX,
// NUL, COM1-COM9, LPT1-LPT9, any case). Anything else is kept as it is.
[[nodiscard]] tl::expected<std::string, std::string> AttachmentName(std::string_view raw);

}  // namespace ostrel::httpapi

#endif  // OSTREL_HTTPAPI_ATTACHMENT_NAME_H_
