/*
 * Binds the JSON keys of two kinds of document, a charger manifest and a list of charger records,
 * to struct members through constant tables. Each loader passes its table to the generic document
 * reader, which does the reading, checking and storing. The record table refers to the offer table
 * for its nested list, so the offer schema has to be defined before it.
 */
#include "routing_store/charger_overlay.hpp"

namespace routing_store {
namespace {

using document::field;
using document::FieldSpec;
using document::list_field;
using document::Presence;
using document::RecordSchema;

// A Required key that is absent fails the load. An Optional key may be absent or null, and its
// member then keeps its initial value.
constexpr FieldSpec kManifestFields[] = {
    field<&ChargerOverlayManifest::schema_version>("schema_version", Presence::Required),
    field<&ChargerOverlayManifest::created_at>("created_at", Presence::Required),
    field<&ChargerOverlayManifest::source_label>("source_label", Presence::Required),
    field<&ChargerOverlayManifest::target_db>("target_db", Presence::Required),
    field<&ChargerOverlayManifest::routing_manifest>("routing_manifest", Presence::Optional),
    field<&ChargerOverlayManifest::overlay_file>("overlay_file", Presence::Required),
};
constexpr RecordSchema kManifestSchema{kManifestFields};

// These rows apply to each element of connector_offers. One offer without its plug, count or
// power_kw fails the whole file, not just that offer.
constexpr FieldSpec kOfferFields[] = {
    field<&ConnectorOffer::plug>("plug", Presence::Required),
    field<&ConnectorOffer::count>("count", Presence::Required),
    field<&ConnectorOffer::power_kw>("power_kw", Presence::Required),
};
constexpr RecordSchema kOfferSchema{kOfferFields};

using R = ChargerOverlayRecord;
// Rows are best kept in the order the keys are written, because the reader starts each lookup
// after the previous match. It tracks seen keys in a 64-bit mask, so a table can hold at most 64
// rows. A missing connector_offers is accepted, but an explicit null is refused, as null passes
// only for Optional keys.
constexpr FieldSpec kRecordFields[] = {
    field<&R::id>("id", Presence::Required),
    field<&R::source>("source", Presence::Required),
    field<&R::lat>("lat", Presence::Required),
    field<&R::lon>("lon", Presence::Required),
    field<&R::power_kw>("power_kw", Presence::Optional),
    list_field<&R::connector_offers>("connector_offers", Presence::DefaultEmpty, kOfferSchema),
    field<&R::type2_max_kw>("type2_max_kw", Presence::Optional),
    field<&R::type2_cable_max_kw>("type2_cable_max_kw", Presence::Optional),
    field<&R::operator_name>("operator", Presence::Optional),
    field<&R::network>("network", Presence::Optional),
    field<&R::plug_types>("plug_types", Presence::Optional),
    field<&R::is_fast_ac>("is_fast_ac", Presence::Required),
    field<&R::is_fast_dc>("is_fast_dc", Presence::Required),
    field<&R::nearest_node_id>("nearest_node_id", Presence::Optional),
    field<&R::nearest_edge_from_node>("nearest_edge_from_node", Presence::Optional),
    field<&R::nearest_edge_to_node>("nearest_edge_to_node", Presence::Optional),
    field<&R::edge_offset_m>("edge_offset_m", Presence::Optional),
};
constexpr RecordSchema kRecordSchema{kRecordFields};

}  // namespace

vantrel::common::Result<ChargerOverlayManifest> load_charger_overlay_manifest(const std::filesystem::path& path) {
  return document::load_record<ChargerOverlayManifest>(path, "charger manifest", kManifestSchema);
}

vantrel::common::Result<std::vector<ChargerOverlayRecord>> load_charger_overlay_records(
    const std::filesystem::path& path) {
  return document::load_record_list<ChargerOverlayRecord>(path, "charger overlay records", kRecordSchema);
}

}  // namespace routing_store
