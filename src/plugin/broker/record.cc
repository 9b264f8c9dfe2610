#include "plugin/broker/record.h"

namespace ostrel::plugin {

bool ValidHandle(std::string_view handle) {
  if (handle.size() != kHandlePrefix.size() + 32 ||
      handle.substr(0, kHandlePrefix.size()) != kHandlePrefix) {
    return false;
  }
  for (char c : handle.substr(kHandlePrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

tl::expected<std::string, std::string> RecordStore::path(std::string_view handle) const {
  if (!ValidHandle(handle)) {
    return tl::unexpected(std::string(kBadHandle));
  }
  return JoinPath(root_, std::string(handle) + ".json");
}

tl::expected<void, std::string> RecordStore::save(PluginConnection& rec) const {
  auto p = path(rec.Handle);
  if (!p) {
    return tl::unexpected(p.error());
  }
  if (auto ok = MakePrivateDirs(root_); !ok) {
    return tl::unexpected(ok.error());
  }
  rec.Config.ConnectionPath = *p;
  return WritePrivateFile(*p, Encode(rec), SyncDir::kNo, kTempPrefix, replace);
}

tl::expected<PluginConnection, std::string> RecordStore::load(std::string_view handle) const {
  auto p = path(handle);
  if (!p) {
    return tl::unexpected(p.error());
  }
  auto text = ReadFileBounded(*p, kMaxRecordBytes);
  if (!text) {
    return tl::unexpected(std::string(kConnectionUnavailable));
  }
  PluginConnection rec;
  if (auto ok = Decode(*text, rec); !ok || rec.Handle != handle ||
                                    (rec.Config.Token.empty() && !rec.PendingJoin)) {
    return tl::unexpected(std::string(kInvalidConnection));
  }
  return rec;
}

}  // namespace ostrel::plugin
