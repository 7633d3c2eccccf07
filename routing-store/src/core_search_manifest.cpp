/*
 * Maps the keys of the core search manifest to struct members with one constant table and loads
 * the file through the shared document reader. A key takes effect only through its row; the reader
 * skips a key without one, along with its value.
 */
#include "routing_store/core_search_manifest.hpp"

namespace routing_store {
namespace {

using document::field;
using document::FieldSpec;
using document::Presence;
using document::RecordSchema;
using M = CoreSearchManifest;

// Each key is checked on its own, so a manifest with lexical_bucket_count but no
// lexical_bucket_dir still loads. Users of the bucket members have to check that the ones they
// need are present.
constexpr FieldSpec kFields[] = {
    field<&M::schema_version>("schema_version", Presence::Required),
    field<&M::created_at>("created_at", Presence::Required),
    field<&M::source_label>("source_label", Presence::Required),
    field<&M::target_db>("target_db", Presence::Required),
    field<&M::routing_manifest>("routing_manifest", Presence::Optional),
    field<&M::docs_file>("docs_file", Presence::Required),
    field<&M::text_file>("text_file", Presence::Optional),
    field<&M::lexical_file>("lexical_file", Presence::Required),
    field<&M::lexical_bucket_dir>("lexical_bucket_dir", Presence::Optional),
    field<&M::lexical_bucket_file_pattern>("lexical_bucket_file_pattern", Presence::Optional),
    field<&M::lexical_bucket_index_file_pattern>("lexical_bucket_index_file_pattern", Presence::Optional),
    field<&M::lexical_bucket_format>("lexical_bucket_format", Presence::Optional),
    field<&M::lexical_bucket_index_format>("lexical_bucket_index_format", Presence::Optional),
    field<&M::docs_format>("docs_format", Presence::Optional),
    field<&M::lexical_bucket_count>("lexical_bucket_count", Presence::Optional),
    field<&M::doc_count>("doc_count", Presence::Required),
    field<&M::token_count>("token_count", Presence::Required),
};
constexpr RecordSchema kSchema{kFields};

}  // namespace

// The quoted name becomes part of the error text, next to the path.
vantrel::common::Result<CoreSearchManifest> load_core_search_manifest(const std::filesystem::path& path) {
  return document::load_record<CoreSearchManifest>(path, "core search manifest", kSchema);
}

}  // namespace routing_store
