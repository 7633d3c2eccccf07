#pragma once
// The road graph: one road-graph file mapped read-only, read in place, plus the
// few structures derived when it is opened (sorted turn restrictions, reverse
// adjacency, main strongly connected component, record index).
//
// Data safety: opening checks only the header, the total size of the fixed
// sections and the optional blocks. The fixed sections themselves are not
// validated (that would cost a pass over the whole file), so every accessor
// that walks them clamps what it reads:
//   - out_edge_range(v) yields first <= end <= edge_count();
//   - cell_nodes(...) and in_edges(v) clamp their bounds and skip entries that
//     name a node >= node_count() (or an edge >= edge_count());
//   - GraphEdge::target is file data: a search must check
//     `target < node_count()` before using it to index node data.
// Node and edge accessors themselves are unchecked: pass indices below
// node_count() / edge_count().

#include <array>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "vantrel/common/error.hpp"

namespace velmora_routing {

namespace search_detail {
class SearchTables;
}

// ---------------------------------------------------------------------------
// Code tables of the edge records.

inline constexpr std::array<std::string_view, 14> kHighwayNames = {
    "motorway",  "motorway_link", "trunk",         "trunk_link",   "primary",     "primary_link", "secondary",
    "secondary_link", "tertiary", "tertiary_link", "unclassified", "residential", "service",      "living_street"};

// Index = country code − 1 (codes 1–46).
inline constexpr std::array<std::string_view, 46> kCountryCodes = {
    "AT", "BE", "CH", "CZ", "DE", "DK", "ES", "FI", "FR", "GB", "HR", "HU", "IE", "IT", "LU", "NL",
    "NO", "PL", "PT", "RO", "SE", "SI", "SK", "BA", "BG", "GR", "LT", "LV", "EE", "RS", "ME", "MK",
    "AL", "XK", "BY", "UA", "MD", "AD", "MC", "LI", "SM", "VA", "MT", "CY", "IS", "TR"};

// The class name of a highway code (0–13), none for any other code.
constexpr std::optional<std::string_view> highway_name(std::uint8_t code) {
  if (code < kHighwayNames.size()) return kHighwayNames[code];
  return std::nullopt;
}

// The two-letter country of a country code (1–46), none for 0 and above 46.
constexpr std::optional<std::string_view> country_name(std::uint8_t code) {
  if (code >= 1 && code <= kCountryCodes.size()) return kCountryCodes[code - 1];
  return std::nullopt;
}

// One decoded edge record. Plain value; the texts point into the static tables
// above, so decoding allocates nothing.
struct GraphEdge {
  std::optional<std::string_view> highway;  // class name, none for codes 14–255
  std::optional<std::string_view> country;  // two-letter code, none for 0 and 47–255
  std::uint32_t target = 0;                 // file data: may be >= node_count() in a damaged file
  float length_m = 0.0f;
  float elev_from_m = 0.0f;
  float elev_to_m = 0.0f;
  std::int32_t extra = 0;  // 0 before version 6
  std::uint8_t maxspeed_kmh = 0;  // 0 = no limit
  std::uint8_t highway_code = 255;  // raw byte, for table lookups
  std::uint8_t country_code = 0;    // raw byte, for table lookups
  bool toll = false;
  bool flag1 = false;
  bool flag2 = false;
  bool has_elevation = false;

  bool operator==(const GraphEdge&) const = default;
};

// Outgoing edge indices of a node: edges first .. end-1.
struct EdgeRange {
  std::uint32_t first = 0;
  std::uint32_t end = 0;

  std::uint32_t size() const { return end - first; }
  bool empty() const { return first >= end; }
};

// One incoming edge: the node it leaves and its edge index.
struct InEdge {
  std::uint32_t source = 0;
  std::uint32_t edge = 0;

  bool operator==(const InEdge&) const = default;
};
static_assert(sizeof(InEdge) == 8 && std::is_trivially_copyable_v<InEdge>);

// A node and its great-circle distance in metres from a query point.
struct NodeDistance {
  std::uint32_t node = 0;
  double distance_m = 0.0;

  bool operator==(const NodeDistance&) const = default;
};

// (from edge, to edge): leaving the from edge's target by the to edge is forbidden.
// Values are file data and are not checked against edge_count().
using RestrictionPair = std::pair<std::uint32_t, std::uint32_t>;
// OSM node ids (before, via, after).
using RestrictionTriple = std::array<std::int64_t, 3>;

// A non-owning reference to a callable `bool(std::uint32_t node)`; the callable
// must outlive the call it is passed to (a lambda argument does).
class NodePredicate {
public:
  template <class F>
    requires(std::is_object_v<F> && !std::is_same_v<std::remove_cvref_t<F>, NodePredicate> &&
             std::is_invocable_r_v<bool, const F&, std::uint32_t>)
  NodePredicate(const F& f) noexcept  // NOLINT: implicit on purpose
      : object_(static_cast<const void*>(&f)),
        call_([](const void* o, std::uint32_t v) -> bool { return (*static_cast<const F*>(o))(v); }) {}

  bool operator()(std::uint32_t node) const { return call_(object_, node); }

private:
  const void* object_;
  bool (*call_)(const void*, std::uint32_t);
};

namespace graph_detail {

template <class T>
inline T load(const std::byte* p) {
  T value;
  std::memcpy(&value, p, sizeof(T));
  return value;
}

// Iterates packed records of type T from positions pos .. end-1, skipping
// those the check rejects (file data that names a node or edge out of range).
template <class T, class Check>
class CheckedIterator {
public:
  using value_type = T;
  using difference_type = std::ptrdiff_t;

  CheckedIterator() = default;
  CheckedIterator(const std::byte* records, std::uint32_t pos, std::uint32_t end, Check check)
      : records_(records), pos_(pos), end_(end), check_(check) {
    skip();
  }
  T operator*() const { return load<T>(records_ + sizeof(T) * std::size_t{pos_}); }
  CheckedIterator& operator++() {
    ++pos_;
    skip();
    return *this;
  }
  CheckedIterator operator++(int) {
    auto copy = *this;
    ++*this;
    return copy;
  }
  bool operator==(std::default_sentinel_t) const { return pos_ >= end_; }

private:
  void skip() {
    while (pos_ < end_ && !check_(**this)) ++pos_;
  }
  const std::byte* records_ = nullptr;
  std::uint32_t pos_ = 0;
  std::uint32_t end_ = 0;
  Check check_{};
};

struct NodeInRange {
  std::uint32_t n = 0;
  bool operator()(std::uint32_t v) const { return v < n; }
};
struct InEdgeInRange {
  std::uint32_t n = 0;
  std::uint32_t m = 0;
  bool operator()(InEdge e) const { return e.source < n && e.edge < m; }
};
using CellNodeIterator = CheckedIterator<std::uint32_t, NodeInRange>;
using InEdgeIterator = CheckedIterator<InEdge, InEdgeInRange>;

template <class It>
struct Range {
  It first;
  It begin() const { return first; }
  std::default_sentinel_t end() const { return {}; }
  bool empty() const { return first == std::default_sentinel; }
};

}  // namespace graph_detail

// Node indices of one grid cell, in stored order (entries >= node_count() skipped).
using CellNodes = graph_detail::Range<graph_detail::CellNodeIterator>;
// Incoming edges of one node, in stored order (invalid entries skipped).
using InEdges = graph_detail::Range<graph_detail::InEdgeIterator>;

// The reverse adjacency: built at opening (Owned) or read from the file (Mapped).
// Both forms share one layout — u32 row offsets and 8-byte (source, edge) entries —
// and one reader. Row offsets are clamped to the entry count at access.
class ReverseCsr {
public:
  enum class Kind : std::uint8_t { Owned, Mapped };

  ReverseCsr() = default;
  ReverseCsr(ReverseCsr&&) noexcept = default;
  ReverseCsr& operator=(ReverseCsr&&) noexcept = default;
  ReverseCsr(const ReverseCsr&) = delete;  // holds pointers into its own vectors
  ReverseCsr& operator=(const ReverseCsr&) = delete;

  // Built from the forward edges; entries are ordered by source node, then edge index.
  static ReverseCsr owned(std::vector<std::uint32_t> offsets, std::vector<InEdge> entries, std::uint32_t n,
                          std::uint32_t m);
  // Read in place from an RCSR block at `block_offset` of the mapping `file`.
  static ReverseCsr mapped(const std::byte* file, std::uint64_t block_offset, std::uint32_t n, std::uint32_t m);

  Kind kind() const { return kind_; }
  bool is_mapped() const { return kind_ == Kind::Mapped; }
  // Position of the RCSR block in the file (Mapped only, else 0).
  std::uint64_t mapped_offset() const { return mapped_offset_; }

  // Entry positions [begin, end) of node v (v < n), clamped to first <= end <= entry count.
  std::pair<std::uint32_t, std::uint32_t> row(std::uint32_t v) const {
    std::uint32_t begin = graph_detail::load<std::uint32_t>(offsets_ + 4 * std::size_t{v});
    std::uint32_t end = graph_detail::load<std::uint32_t>(offsets_ + 4 * (std::size_t{v} + 1));
    if (begin > entry_count_) begin = entry_count_;
    if (end > entry_count_) end = entry_count_;
    if (end < begin) end = begin;
    return {begin, end};
  }
  bool has_incoming(std::uint32_t v) const {
    auto [b, e] = row(v);
    return b < e;
  }
  InEdges in_edges(std::uint32_t v) const {
    auto [b, e] = row(v);
    return {graph_detail::InEdgeIterator(entries_, b, e, {n_, m_})};
  }
  std::uint32_t entry_count() const { return entry_count_; }
  // The entry at position pos < entry_count(), unchecked: its source and edge are file data.
  InEdge entry(std::uint32_t pos) const { return graph_detail::load<InEdge>(entries_ + 8 * std::size_t{pos}); }

private:
  Kind kind_ = Kind::Owned;
  std::uint64_t mapped_offset_ = 0;
  const std::byte* offsets_ = nullptr;  // n + 1 u32
  const std::byte* entries_ = nullptr;  // entry_count_ × 8 bytes
  std::uint32_t entry_count_ = 0;
  std::uint32_t n_ = 0;
  std::uint32_t m_ = 0;
  std::vector<std::uint32_t> owned_offsets_;
  std::vector<InEdge> owned_entries_;
};

// The main strongly connected component as a bitset (bit v mod 8 of byte v / 8):
// computed at opening (Owned) or read from the file's MCCM block (Mapped).
class MainComponent {
public:
  enum class Kind : std::uint8_t { Owned, Mapped };

  MainComponent() = default;
  MainComponent(MainComponent&&) noexcept = default;
  MainComponent& operator=(MainComponent&&) noexcept = default;
  MainComponent(const MainComponent&) = delete;  // holds a pointer into its own vector
  MainComponent& operator=(const MainComponent&) = delete;

  static MainComponent owned(std::vector<std::uint8_t> bits);
  // The bitset at `bitset_offset` of the mapping `file`.
  static MainComponent mapped(const std::byte* file, std::uint64_t bitset_offset);

  Kind kind() const { return kind_; }
  bool is_mapped() const { return kind_ == Kind::Mapped; }
  // Position of the first bitset byte in the file (Mapped only, else 0).
  std::uint64_t mapped_offset() const { return mapped_offset_; }

  // v must be below the graph's node count.
  bool contains(std::uint32_t v) const {
    return ((std::to_integer<unsigned>(bits_[v >> 3]) >> (v & 7u)) & 1u) != 0;
  }

private:
  Kind kind_ = Kind::Owned;
  std::uint64_t mapped_offset_ = 0;
  const std::byte* bits_ = nullptr;
  std::vector<std::uint8_t> owned_bits_;
};

// Location of a TREF record index; nothing reads the records.
struct TrefIndex {
  std::uint64_t offsets_offset = 0;  // position of the g + 1 record offsets
  std::uint64_t data_offset = 0;     // position of the record data
  std::uint64_t record_count = 0;    // g

  bool operator==(const TrefIndex&) const = default;
};

// A road-graph file opened read-only. Immutable after open(); any number of
// threads may read it at once. Move-only (it owns the mapping).
class MappedGraph {
public:
  // Opens, checks and maps the file; logs under target "velmora_routing::graph".
  static vantrel::common::Result<MappedGraph> open(const std::filesystem::path& path);

  MappedGraph(MappedGraph&&) noexcept = default;
  MappedGraph& operator=(MappedGraph&&) noexcept = default;
  MappedGraph(const MappedGraph&) = delete;
  MappedGraph& operator=(const MappedGraph&) = delete;
  ~MappedGraph() = default;

  std::uint32_t version() const { return version_; }
  std::uint64_t file_length() const { return mapping_.size(); }
  std::uint32_t node_count() const { return n_; }
  std::uint32_t edge_count() const { return m_; }

  // ---- nodes (v < node_count()) ----
  // Degrees as stored; widen to f64 before computing with them.
  float node_lat(std::uint32_t v) const { return graph_detail::load<float>(node_record(v)); }
  float node_lon(std::uint32_t v) const { return graph_detail::load<float>(node_record(v) + 4); }
  std::int64_t node_osm_id(std::uint32_t v) const {
    return graph_detail::load<std::int64_t>(data() + osm_ids_pos_ + 8 * std::uint64_t{v});
  }
  // A hint that node v's record and OSM id are read soon.
  void prefetch_node(std::uint32_t v) const {
    __builtin_prefetch(node_record(v));
    __builtin_prefetch(data() + osm_ids_pos_ + 8 * std::uint64_t{v});
  }

  // Outgoing edges of v: first = first_out[v], end = first_out[v+1] (m for the
  // last node), clamped so that first <= end <= edge_count().
  EdgeRange out_edge_range(std::uint32_t v) const {
    std::uint32_t first = graph_detail::load<std::uint32_t>(node_record(v) + 8);
    std::uint32_t end = v + 1 < n_ ? graph_detail::load<std::uint32_t>(node_record(v + 1) + 8) : m_;
    if (first > m_) first = m_;
    if (end > m_) end = m_;
    if (end < first) end = first;
    return {first, end};
  }

  // Incoming edges of v in stored order (v < node_count()).
  InEdges in_edges(std::uint32_t v) const { return reverse_.in_edges(v); }

  // Decodes edge e (e < edge_count(); unchecked, allocation-free).
  inline GraphEdge edge(std::uint32_t e) const;
  // Only the target of edge e (e < edge_count()): file data, may be >= node_count().
  std::uint32_t edge_target(std::uint32_t e) const {
    return graph_detail::load<std::uint32_t>(data() + edges_pos_ + edge_record_size_ * std::uint64_t{e});
  }

  // What the searches keep of this graph (see the route search).
  search_detail::SearchTables* search_tables() const { return search_tables_.get(); }
  std::shared_ptr<const search_detail::SearchTables> search_tables_handle() const { return search_tables_; }

  // ---- main component and node predicates (v < node_count()) ----
  bool is_in_main_component(std::uint32_t v) const { return main_component_.contains(v); }
  bool has_outgoing(std::uint32_t v) const { return !out_edge_range(v).empty(); }
  bool has_incoming(std::uint32_t v) const { return reverse_.has_incoming(v); }
  bool is_routable_any_direction(std::uint32_t v) const {
    return is_in_main_component(v) && (has_outgoing(v) || has_incoming(v));
  }
  bool is_routable_both_directions(std::uint32_t v) const {
    return is_in_main_component(v) && has_outgoing(v) && has_incoming(v);
  }
  bool is_routable_outbound(std::uint32_t v) const { return is_in_main_component(v) && has_outgoing(v); }

  // ---- turn restrictions (sorted) ----
  std::span<const RestrictionPair> restriction_pairs() const { return restriction_pairs_; }
  std::span<const RestrictionTriple> restriction_triples() const { return restriction_triples_; }

  // The edge index of the first entry of in_edges(v) whose source node has this OSM id.
  std::optional<std::uint32_t> incoming_edge_idx_from_source_osm(std::uint32_t v, std::int64_t osm_id) const;

  // ---- grid ----
  float cell_size_deg() const { return cell_size_deg_; }
  float grid_min_lat() const { return grid_min_lat_; }
  float grid_min_lon() const { return grid_min_lon_; }
  std::uint32_t grid_rows() const { return grid_rows_; }
  std::uint32_t grid_cols() const { return grid_cols_; }
  std::uint64_t cell_count() const { return std::uint64_t{grid_rows_} * grid_cols_; }
  // Nodes of cell number `cell` (row × grid_cols + col) in stored order; empty for
  // a cell number >= cell_count(). Bounds are clamped to node_count().
  CellNodes cell_nodes(std::uint64_t cell) const;
  // Nodes of cell (row, col); empty when the cell is off the grid.
  CellNodes cell_nodes(std::uint32_t row, std::uint32_t col) const {
    if (row >= grid_rows_ || col >= grid_cols_) return {};
    return cell_nodes(std::uint64_t{row} * grid_cols_ + col);
  }

  // ---- derived structures ----
  const ReverseCsr& reverse() const { return reverse_; }
  const MainComponent& main_component() const { return main_component_; }
  const std::optional<TrefIndex>& tref() const { return tref_; }

  // ---- spatial queries (grid search; distances in metres, great-circle) ----
  // Nearest node accepted by `accept` within max_m of (lat, lon).
  std::optional<NodeDistance> find_nearest(double lat, double lon, double max_m, NodePredicate accept) const;
  // All is_routable_outbound nodes within radius_m, ascending by distance (stable).
  std::vector<NodeDistance> find_within(double lat, double lon, double radius_m) const;
  // The is_routable_any_direction node within max_m with the smallest
  // distance + heading_weight × bearing difference (seen from the reference point);
  // the result carries the plain distance.
  std::optional<NodeDistance> find_nearest_corridor_aligned(double lat, double lon, double max_m, double ref_lat,
                                                            double ref_lon, double heading_weight) const;
  // The lowest node index with this OSM id that is is_routable_any_direction.
  std::optional<std::uint32_t> find_routable_node_by_osm_id(std::int64_t osm_id) const;

private:
  // A read-only shared mapping of a whole file; an empty file is not mapped.
  class Mapping {
  public:
    Mapping() = default;
    Mapping(const std::byte* data, std::uint64_t size) : data_(data), size_(size) {}
    Mapping(Mapping&& other) noexcept
        : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
    Mapping& operator=(Mapping&& other) noexcept;
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    ~Mapping();
    const std::byte* data() const { return data_; }
    std::uint64_t size() const { return size_; }

  private:
    const std::byte* data_ = nullptr;
    std::uint64_t size_ = 0;
  };

  MappedGraph() = default;
  friend struct GraphOpener;

  const std::byte* data() const { return mapping_.data(); }
  const std::byte* node_record(std::uint32_t v) const { return data() + 64 + node_record_size_ * std::uint64_t{v}; }

  Mapping mapping_;
  std::uint32_t version_ = 0;
  std::uint32_t n_ = 0;
  std::uint32_t m_ = 0;
  std::uint32_t node_record_size_ = 12;
  std::uint32_t edge_record_size_ = 14;
  std::uint64_t osm_ids_pos_ = 0;
  std::uint64_t edges_pos_ = 0;
  std::uint64_t cell_starts_pos_ = 0;
  std::uint64_t cell_nodes_pos_ = 0;
  std::uint64_t long_lengths_pos_ = 0;
  std::uint64_t base_file_end_ = 0;
  std::uint32_t long_length_count_ = 0;
  float cell_size_deg_ = 0.0f;
  float grid_min_lat_ = 0.0f;
  float grid_min_lon_ = 0.0f;
  std::uint32_t grid_rows_ = 0;
  std::uint32_t grid_cols_ = 0;
  std::vector<RestrictionPair> restriction_pairs_;
  std::vector<RestrictionTriple> restriction_triples_;
  ReverseCsr reverse_;
  MainComponent main_component_;
  std::optional<TrefIndex> tref_;
  std::shared_ptr<search_detail::SearchTables> search_tables_;
};

inline GraphEdge MappedGraph::edge(std::uint32_t e) const {
  using graph_detail::load;
  const std::byte* r = data() + edges_pos_ + edge_record_size_ * std::uint64_t{e};
  const auto length_dm = load<std::uint16_t>(r + 4);
  const auto highway_code = load<std::uint8_t>(r + 6);
  const auto flags = load<std::uint8_t>(r + 8);
  const auto country_code = load<std::uint8_t>(r + 9);

  GraphEdge out;
  out.target = load<std::uint32_t>(r);
  if ((flags & 0x10u) != 0) {
    // The 16-bit value indexes the long length table; an index past it means 0.
    out.length_m = length_dm < long_length_count_
                       ? load<float>(data() + long_lengths_pos_ + 4 * std::uint64_t{length_dm})
                       : 0.0f;
  } else {
    out.length_m = static_cast<float>(length_dm) / 10.0f;  // division, not × 0.1f: the last bit matters
  }
  out.elev_from_m = static_cast<float>(load<std::uint16_t>(r + 10)) / 10.0f;
  out.elev_to_m = static_cast<float>(load<std::uint16_t>(r + 12)) / 10.0f;
  out.toll = (flags & 0x01u) != 0;
  out.flag1 = (flags & 0x02u) != 0;
  out.flag2 = (flags & 0x04u) != 0;
  out.has_elevation = (flags & 0x08u) != 0;
  if (version_ == 1 && out.has_elevation) {
    // Version 1 stores the horizontal length; the slope makes it three-dimensional.
    const double horizontal = out.length_m;
    const double rise = static_cast<double>(out.elev_to_m) - static_cast<double>(out.elev_from_m);
    out.length_m = static_cast<float>(std::sqrt(horizontal * horizontal + rise * rise));
  }
  out.highway_code = highway_code;
  out.country_code = country_code;
  out.highway = highway_name(highway_code);
  out.country = country_name(country_code);
  out.maxspeed_kmh = load<std::uint8_t>(r + 7);
  if (edge_record_size_ == 18) out.extra = load<std::int32_t>(r + 14);
  return out;
}

}  // namespace velmora_routing
