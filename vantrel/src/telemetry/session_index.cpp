#include "telemetry/session_index.hpp"

#include <cmath>

#include <nlohmann/json.hpp>

#include "routing_store/document.hpp"

namespace vantrel::telemetry {
namespace {

using routing_store::document::field;
using routing_store::document::FieldSpec;
using routing_store::document::Presence;
using routing_store::document::RecordSchema;
using routing_store::document::scalar_list_field;

using M = SessionMeta;
constexpr FieldSpec kMetaFields[] = {
    field<&M::session_id>("session_id", Presence::Required),
    field<&M::label>("label", Presence::Required),
    scalar_list_field<&M::tags>("tags", Presence::DefaultEmpty),
    field<&M::start_unix_ms>("start_unix_ms", Presence::Required),
    field<&M::end_unix_ms>("end_unix_ms", Presence::Required),
    field<&M::sample_count>("sample_count", Presence::Required),
    field<&M::distance_km>("distance_km", Presence::Required),
    field<&M::avg_wh_per_km>("avg_wh_per_km", Presence::Required),
    field<&M::is_charging_session>("is_charging_session", Presence::Required),
};
constexpr RecordSchema kMetaSchema{kMetaFields};

struct PersistedConfig {
  bool auto_record_enabled = false;
};
constexpr FieldSpec kConfigFields[] = {
    field<&PersistedConfig::auto_record_enabled>("auto_record_enabled", Presence::Required),
};
constexpr RecordSchema kConfigSchema{kConfigFields};

using json = nlohmann::ordered_json;

double finite_or_zero(double value) { return std::isfinite(value) ? value : 0.0; }

// Labels and tags arrive as protobuf strings, which are UTF-8; anything else is
// replaced rather than failing the whole write.
std::string dump(const json& value, int indent) {
  return value.dump(indent, ' ', false, json::error_handler_t::replace);
}

}  // namespace

std::string format_session_index(std::span<const SessionMeta> sessions) {
  json list = json::array();
  for (const SessionMeta& meta : sessions) {
    list.push_back(json{
        {"session_id", meta.session_id},
        {"label", meta.label},
        {"tags", meta.tags},
        {"start_unix_ms", meta.start_unix_ms},
        {"end_unix_ms", meta.end_unix_ms},
        {"sample_count", meta.sample_count},
        {"distance_km", finite_or_zero(meta.distance_km)},
        {"avg_wh_per_km", finite_or_zero(meta.avg_wh_per_km)},
        {"is_charging_session", meta.is_charging_session},
    });
  }
  return dump(list, 2);
}

std::optional<std::vector<SessionMeta>> parse_session_index(std::string_view text) {
  std::vector<SessionMeta> sessions;
  if (!routing_store::document::parse(text, routing_store::document::list_target(sessions, kMetaSchema))) {
    return std::nullopt;
  }
  return sessions;
}

std::string format_config(bool auto_record_enabled) {
  return dump(json{{"auto_record_enabled", auto_record_enabled}}, -1);
}

std::optional<bool> parse_config(std::string_view text) {
  PersistedConfig config;
  if (!routing_store::document::parse(text, {&kConfigSchema, &config})) return std::nullopt;
  return config.auto_record_enabled;
}

bool is_safe_session_id(std::string_view session_id) {
  return session_id.find_first_of(std::string_view("/\0", 2)) == std::string_view::npos;
}

}  // namespace vantrel::telemetry
