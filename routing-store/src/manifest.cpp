/*
 * Maps a JSON routing manifest onto RoutingManifest through two compile-time field tables.
 * load_manifest hands the path and the top-level table to document::load_record, which returns the
 * filled record or an error. The partitions entry of that table refers to the second one, so the
 * elements of the array are read as PartitionMeta records under their own key rules.
 */
#include "routing_store/manifest.hpp"

namespace routing_store {
namespace {

using document::field;
using document::FieldSpec;
using document::list_field;
using document::Presence;
using document::RecordSchema;

// Each entry ties a JSON key to a struct member. Required means that an absent or null key fails
// the load.
constexpr FieldSpec kPartitionFields[] = {
    field<&PartitionMeta::id>("id", Presence::Required),
    field<&PartitionMeta::file>("file", Presence::Required),
    field<&PartitionMeta::min_lat>("min_lat", Presence::Required),
    field<&PartitionMeta::min_lon>("min_lon", Presence::Required),
    field<&PartitionMeta::max_lat>("max_lat", Presence::Required),
    field<&PartitionMeta::max_lon>("max_lon", Presence::Required),
    field<&PartitionMeta::node_count>("node_count", Presence::Required),
    field<&PartitionMeta::edge_count>("edge_count", Presence::Required),
};
constexpr RecordSchema kPartitionSchema{kPartitionFields};

// The list entry refers to kPartitionSchema, which therefore has to be declared first.
constexpr FieldSpec kManifestFields[] = {
    field<&RoutingManifest::schema_version>("schema_version", Presence::Required),
    field<&RoutingManifest::created_at>("created_at", Presence::Required),
    field<&RoutingManifest::batch_id>("batch_id", Presence::Required),
    field<&RoutingManifest::source_label>("source_label", Presence::Required),
    field<&RoutingManifest::region_label>("region_label", Presence::Required),
    field<&RoutingManifest::target_db>("target_db", Presence::Required),
    field<&RoutingManifest::graph_file>("graph_file", Presence::Required),
    field<&RoutingManifest::coarse_graph_file>("coarse_graph_file", Presence::Required),
    list_field<&RoutingManifest::partitions>("partitions", Presence::Required, kPartitionSchema),
};
constexpr RecordSchema kManifestSchema{kManifestFields};

}  // namespace

// The word "manifest" becomes part of the error text, as in "Failed to read manifest: " plus the
// path, which tests compare literally.
vantrel::common::Result<RoutingManifest> load_manifest(const std::filesystem::path& path) {
  return document::load_record<RoutingManifest>(path, "manifest", kManifestSchema);
}

}  // namespace routing_store
