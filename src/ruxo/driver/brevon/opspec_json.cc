// Decoding the device specification from a request body and encoding it for the
// device log.
#include "common/lenient_json.h"
#include "ruxo/driver/brevon/opspec.h"
#include "ruxo/driver/brevon/opspec_fields.h"

namespace ruxo::brevon {

namespace {

using lenient::ObjectReader;
using Json = nlohmann::ordered_json;

// Decodes every scalar a Visit* function lists.
template <typename T, typename VisitAll>
auto Decoder(VisitAll visit_all) {
  // The visitor is captured by value because the returned closure runs after this call has ended.
  return [visit_all](const ObjectReader& reader, T& out) {
    visit_all(out, [&](const char* key, auto& field) { reader.Read(key, field); });
  };
}

template <typename T, typename VisitAll>
Json Encode(const T& in, VisitAll visit_all) {
  // Starts as an object, so a struct whose visitor lists nothing gives an empty object and not
  // null.
  Json out = Json::object();
  visit_all(in, [&](const char* key, const auto& field) { out[key] = field; });
  return out;
}

}  // namespace

Result<OpSpec> DecodeOpSpecChecked(std::string_view body) {
  Result<Json> doc = lenient::ParseFirstValue(body);
  if (!doc.ok()) return doc.err;
  OpSpec spec;
  ObjectReader reader(doc.value);
  reader.ReadObject("metadata", spec.metadata,
                    Decoder<Metadata>([](auto& m, auto&& v) { VisitMetadata(m, v); }));
  reader.ReadObject("backend", spec.backend,
                    Decoder<Backend>([](auto& b, auto&& v) { VisitBackend(b, v); }));
  reader.ReadObject("options", spec.options,
                    Decoder<Options>([](auto& o, auto&& v) { VisitOptions(o, v); }));
  // The same list drives the log encoding, so a scalar added to it is both read here and logged.
  VisitSpecScalars(spec, [&](const char* key, auto& field) { reader.Read(key, field); });
  reader.ReadObjectList("special_blocks", spec.special_blocks,
                        Decoder<BlockRange>([](auto& r, auto&& v) { VisitBlockRange(r, v); }));
  return spec;
}

OpSpec DecodeOpSpec(std::string_view body) {
  Result<OpSpec> spec = DecodeOpSpecChecked(body);
  // The conditional would copy a member of a named result; the move avoids that.
  return spec.ok() ? std::move(spec.value) : OpSpec{};
}

Json OpSpecToLogJson(const OpSpec& spec) {
  Json out = Json::object();
  out["metadata"] = Encode(spec.metadata, [](auto& m, auto&& v) { VisitMetadata(m, v); });
  Json backend = Encode(spec.backend, [](auto& b, auto&& v) { VisitBackend(b, v); });
  // Overwrites the value Encode copied from the specification, so this must happen before the
  // object is moved into the output. An empty key shows the same, so the log does not tell whether
  // one was set.
  backend["secretkey"] = "***";
  out["backend"] = std::move(backend);
  out["options"] = Encode(spec.options, [](auto& o, auto&& v) { VisitOptions(o, v); });
  VisitSpecScalars(spec, [&](const char* key, const auto& field) { out[key] = field; });
  // No ranges are shown as null.
  Json ranges = Json(nullptr);
  // The first push_back turns the null into an array, so a single range still gives a list.
  for (const BlockRange& r : spec.special_blocks) {
    ranges.push_back(Encode(r, [](auto& x, auto&& v) { VisitBlockRange(x, v); }));
  }
  out["special_blocks"] = std::move(ranges);
  return out;
}

Error logSpec(LineLogger& logger, const OpSpec& spec) {
  std::string text;
  try {
    // Invalid UTF-8 in a path is replaced rather than refused.
    text = OpSpecToLogJson(spec).dump(2, ' ', false, Json::error_handler_t::replace);
  } catch (const Json::exception& e) {
    return Error::New(e.what());
  }
  // The text is an argument, so a percent sign in a path is not read as a format. A NUL byte
  // cannot cut it short, since the JSON dump escapes it.
  RUXO_LOGF(logger, "INFO: OpSpec:\n%s\n", text.c_str());
  return Error();
}

}  // namespace ruxo::brevon
