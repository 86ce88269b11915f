#include "dashboard/release_info.hpp"

#include "json/struct_reader.hpp"

namespace zyr::dashboard {
namespace {

using json::Presence;

// The array form must give all four values, null for an absent one.
constexpr json::Field<ReleaseInfo> kFields[] = {
    json::field<&ReleaseInfo::version>("version", Presence::Required),
    json::field<&ReleaseInfo::download_url>("download_url", Presence::OptionalInObject),
    json::field<&ReleaseInfo::checksum_sha256>("checksum_sha256", Presence::OptionalInObject),
    json::field<&ReleaseInfo::release_notes>("release_notes", Presence::OptionalInObject),
};
constexpr json::StructTable<ReleaseInfo> kTable{"ReleaseInfo", kFields};

}  // namespace

// constinit: other translation units may read it during their own static
// initialisation.
constinit const std::string_view kBuiltInReleaseInfoUrl = ZYR_RELEASE_INFO_URL;

std::expected<ReleaseInfo, json::Error> release_info_from_json(std::string_view text) {
  return json::struct_from_text(text, kTable);
}

std::string release_info_url(const std::optional<std::string>& variable_value) {
  if (variable_value && !variable_value->empty()) return *variable_value;
  return std::string(kBuiltInReleaseInfoUrl);
}

}  // namespace zyr::dashboard
