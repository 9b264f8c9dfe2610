#include "base/platform/windows_util.h"

#include <aclapi.h>
#include <sddl.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <vector>

namespace ostrel::platform::win {

std::wstring Widen(const std::string& s) {
  if (s.empty()) {
    return {};
  }
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
  return out;
}

std::string Narrow(const std::wstring& s) {
  if (s.empty()) {
    return {};
  }
  int n = WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr,
                              nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

std::wstring EnvWide(const wchar_t* name) {
  DWORD n = GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) {
    return {};
  }
  std::wstring buf(n, L'\0');
  n = GetEnvironmentVariableW(name, buf.data(), n);
  buf.resize(n);
  return buf;
}

int FailWith(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
      errno = ENOENT;
      break;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      errno = EEXIST;
      break;
    case ERROR_ACCESS_DENIED:
    case ERROR_PRIVILEGE_NOT_HELD:
      errno = EACCES;
      break;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_BUSY:
      errno = EBUSY;
      break;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      errno = ENOSPC;
      break;
    case ERROR_DIRECTORY:
      errno = ENOTDIR;
      break;
    case ERROR_DIR_NOT_EMPTY:
      errno = ENOTEMPTY;
      break;
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA:
      errno = EPIPE;
      break;
    case ERROR_OPERATION_ABORTED:
      errno = EINTR;
      break;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      errno = ENOMEM;
      break;
    case ERROR_FILENAME_EXCED_RANGE:
      errno = ENAMETOOLONG;
      break;
    case ERROR_CANT_RESOLVE_FILENAME:
      errno = ELOOP;
      break;
    default:
      errno = EIO;
      break;
  }
  return -1;
}

namespace {

// A SID of the process's token: its user (TokenUser) or the owner it gives what it creates
// (TokenOwner); empty when it cannot be read.
std::vector<unsigned char> tokenSid(TOKEN_INFORMATION_CLASS cls) {
  std::vector<unsigned char> out;
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) {
    return out;
  }
  DWORD len = 0;
  GetTokenInformation(token, cls, nullptr, 0, &len);
  std::vector<unsigned char> buf(len);
  if (len > 0 && GetTokenInformation(token, cls, buf.data(), len, &len)) {
    PSID sid = cls == TokenUser ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid
                                : reinterpret_cast<TOKEN_OWNER*>(buf.data())->Owner;
    DWORD sidLen = GetLengthSid(sid);
    out.resize(sidLen);
    CopySid(sidLen, out.data(), sid);
  }
  CloseHandle(token);
  return out;
}

const std::vector<unsigned char>& userSid() {
  static const std::vector<unsigned char> sid = tokenSid(TokenUser);
  return sid;
}

const std::vector<unsigned char>& defaultOwnerSid() {
  static const std::vector<unsigned char> sid = tokenSid(TokenOwner);
  return sid;
}

struct OwnerOnlyDescriptor {
  SECURITY_DESCRIPTOR sd;
  std::vector<unsigned char> acl;
  SECURITY_ATTRIBUTES sa;
};

std::unique_ptr<OwnerOnlyDescriptor> makeDescriptor(bool container) {
  auto d = std::make_unique<OwnerOnlyDescriptor>();
  const auto& sid = userSid();
  PSID psid = sid.empty() ? nullptr : const_cast<unsigned char*>(sid.data());
  InitializeSecurityDescriptor(&d->sd, SECURITY_DESCRIPTOR_REVISION);
  if (psid != nullptr) {
    DWORD aclLen = sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(psid);
    d->acl.resize(aclLen);
    auto* acl = reinterpret_cast<ACL*>(d->acl.data());
    InitializeAcl(acl, aclLen, ACL_REVISION);
    AddAccessAllowedAceEx(acl, ACL_REVISION,
                          container ? (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE) : 0,
                          FILE_ALL_ACCESS, psid);
    SetSecurityDescriptorDacl(&d->sd, TRUE, acl, FALSE);
    SetSecurityDescriptorControl(&d->sd, SE_DACL_PROTECTED, SE_DACL_PROTECTED);
  }
  d->sa.nLength = sizeof d->sa;
  d->sa.lpSecurityDescriptor = psid != nullptr ? &d->sd : nullptr;
  d->sa.bInheritHandle = FALSE;
  return d;
}

bool wellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
  unsigned char buf[SECURITY_MAX_SID_SIZE];
  DWORD len = sizeof buf;
  return CreateWellKnownSid(type, nullptr, buf, &len) && EqualSid(sid, buf);
}

}  // namespace

SECURITY_ATTRIBUTES* OwnerOnlyAttributes(bool container) {
  static const std::unique_ptr<OwnerOnlyDescriptor> file = makeDescriptor(false);
  static const std::unique_ptr<OwnerOnlyDescriptor> dir = makeDescriptor(true);
  return container ? &dir->sa : &file->sa;
}

bool HandleOwnerOnly(HANDLE h) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const auto& user = userSid();
  // A missing DACL grants everyone everything.
  bool ok = dacl != nullptr && !user.empty();
  for (DWORD i = 0; ok && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) {
      ok = false;
      break;
    }
    auto* header = static_cast<ACE_HEADER*>(ace);
    if (header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      ok = false;  // conditional and object entries: not something this system writes
      break;
    }
    if (header->AceFlags & INHERIT_ONLY_ACE) {
      continue;  // applies to children only
    }
    PSID sid = &static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart;
    ok = EqualSid(sid, const_cast<unsigned char*>(user.data())) ||
         wellKnown(sid, WinLocalSystemSid) || wellKnown(sid, WinBuiltinAdministratorsSid) ||
         wellKnown(sid, WinCreatorOwnerSid);
  }
  LocalFree(sd);
  return ok;
}

bool HandleOwnedByCaller(HANDLE h) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                      nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = false;
  for (const auto* sid : {&userSid(), &defaultOwnerSid()}) {
    ok = ok || (owner != nullptr && !sid->empty() &&
                EqualSid(owner, const_cast<unsigned char*>(sid->data())));
  }
  LocalFree(sd);
  return ok;
}

}  // namespace ostrel::platform::win
