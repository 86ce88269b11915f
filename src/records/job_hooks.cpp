/*
 * Turns JobHooks into JSON text and back. Writing builds a compact object by hand with the three
 * keys in a fixed order. Reading goes through a three-entry field table, so an object may leave
 * any key out while an array must give all three in that order.
 */
#include "records/job_hooks.hpp"

#include "json/struct_reader.hpp"
#include "json/writer.hpp"

namespace zyr::records {
namespace {

using json::Presence;

// Every key may be absent from the object, but the array form must give all three.
constexpr json::Field<JobHooks> kFields[] = {
    json::field<&JobHooks::pre_transfer>("pre_transfer", Presence::OptionalInObject),
    json::field<&JobHooks::post_transfer>("post_transfer", Presence::OptionalInObject),
    json::field<&JobHooks::on_failure>("on_failure", Presence::OptionalInObject),
};
constexpr json::StructTable<JobHooks> kTable{"JobHooks", kFields};

// An unset command is written as an explicit null rather than left out, so the written object
// always carries all three keys.
void write_command(json::Writer& writer, std::string_view key, const std::optional<std::string>& command) {
  writer.key(key);
  if (command) {
    writer.string(*command);
  } else {
    writer.null();
  }
}

}  // namespace

// The key order here matches the table's entry order, which is also the order of the array form.
std::string write_job_hooks_json(const JobHooks& hooks) {
  json::Writer writer;
  writer.begin_object();
  write_command(writer, "pre_transfer", hooks.pre_transfer);
  write_command(writer, "post_transfer", hooks.post_transfer);
  write_command(writer, "on_failure", hooks.on_failure);
  writer.end_object();
  return std::move(writer).take();
}

std::expected<JobHooks, json::Error> job_hooks_from_json(std::string_view text) {
  return json::struct_from_text(text, kTable);
}

}  // namespace zyr::records
