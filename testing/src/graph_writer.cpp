// Road-graph file writer for tests and benchmarks.

#include "fixtures/graph_writer.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "vantrel/common/numeric.hpp"

namespace vantrel::fixtures {
namespace {

// Edges grouped by source: edge k of the file is model.edges[order[k]] (identity
// when the model's edges are already in source order); node v's edges start at begin[v].
struct Grouping {
  std::vector<std::uint32_t> order;  // empty = identity
  std::vector<std::uint32_t> begin;  // n + 1

  std::uint32_t index(std::uint32_t k) const { return order.empty() ? k : order[k]; }
};

// A counting sort by source: count the edges of each node, turn the counts into start positions,
// then place the edges. It is stable, so edges of one node keep their model order. With two nodes
// and the sources 1, 0, 1, begin becomes 0, 1, 3 and order becomes 1, 0, 2.
Grouping group_edges(const GraphModel& model) {
  const auto n = static_cast<std::uint32_t>(model.nodes.size());
  const auto m = static_cast<std::uint32_t>(model.edges.size());
  Grouping g;
  g.begin.assign(std::size_t{n} + 1, 0);
  bool sorted = true;
  for (std::uint32_t k = 0; k < m; ++k) {
    const std::uint32_t s = model.edges[k].source;
    if (s >= n) throw std::invalid_argument("edge source beyond the nodes");
    // Counted one slot up, so that the running sum below leaves the start of node s in begin[s]
    // and the edge total in begin[n].
    ++g.begin[std::size_t{s} + 1];
    if (k > 0 && s < model.edges[k - 1].source) sorted = false;
  }
  for (std::uint32_t v = 0; v < n; ++v) g.begin[v + 1] += g.begin[v];
  if (!sorted) {
    g.order.resize(m);
    // A copy of the starts, because placing the edges advances them and begin must stay as it is.
    std::vector<std::uint32_t> cursor(g.begin.begin(), g.begin.end() - 1);
    for (std::uint32_t k = 0; k < m; ++k) g.order[cursor[model.edges[k].source]++] = k;
  }
  return g;
}

// Lists the incoming edges of each node as (source, edge) pairs, where edge is the position in the
// file and not the one in model.edges. Edges whose target is not a node are left out, so there can
// be fewer entries than edges.
ReverseAdjacency reverse_of(const GraphModel& model, const Grouping& g) {
  const auto n = static_cast<std::uint32_t>(model.nodes.size());
  ReverseAdjacency r;
  r.offsets.assign(std::size_t{n} + 1, 0);
  for (const EdgeSpec& e : model.edges)
    if (e.target < n) ++r.offsets[std::size_t{e.target} + 1];
  for (std::uint32_t v = 0; v < n; ++v) r.offsets[v + 1] += r.offsets[v];
  r.entries.resize(r.offsets[n]);
  std::vector<std::uint32_t> cursor(r.offsets.begin(), r.offsets.end() - 1);
  // Walking the sources in order leaves the entries of each target sorted by source, then by edge.
  for (std::uint32_t s = 0; s < n; ++s) {
    for (std::uint32_t k = g.begin[s]; k < g.begin[s + 1]; ++k) {
      const std::uint32_t t = model.edges[g.index(k)].target;
      if (t < n) r.entries[cursor[t]++] = {s, k};
    }
  }
  return r;
}

// Marks the strongly connected component of the node with the most outgoing edges: the nodes it
// can reach that can also reach it. With the edges 0→1, 1→0 and 1→2 the root is 1, forward search
// finds 0, 1 and 2, backward search finds 0 and 1, and so 0 and 1 are marked.
std::vector<bool> component_of(const GraphModel& model, const Grouping& g, const ReverseAdjacency& r) {
  const auto n = static_cast<std::uint32_t>(model.nodes.size());
  std::vector<bool> members(n, false);
  if (n == 0) return members;
  std::uint32_t root = 0;
  // On equal counts the later node wins, which keeps the choice of root repeatable.
  for (std::uint32_t v = 0; v < n; ++v)
    if (g.begin[v + 1] - g.begin[v] >= g.begin[root + 1] - g.begin[root]) root = v;

  auto reach = [&](bool forward) {
    std::vector<bool> seen(n, false);
    // An explicit stack instead of recursion, so that long chains in a big graph cannot exhaust
    // the call stack.
    std::vector<std::uint32_t> stack{root};
    seen[root] = true;
    while (!stack.empty()) {
      const std::uint32_t u = stack.back();
      stack.pop_back();
      auto visit = [&](std::uint32_t w) {
        // Forward targets come straight from the model and may lie beyond the nodes, so the range
        // test must precede the lookup in seen.
        if (w < n && !seen[w]) {
          seen[w] = true;
          stack.push_back(w);
        }
      };
      if (forward) {
        for (std::uint32_t k = g.begin[u]; k < g.begin[u + 1]; ++k) visit(model.edges[g.index(k)].target);
      } else {
        for (std::uint32_t i = r.offsets[u]; i < r.offsets[u + 1]; ++i) visit(r.entries[i].first);
      }
    }
    return seen;
  };
  const std::vector<bool> fwd = reach(true);
  const std::vector<bool> bwd = reach(false);
  for (std::uint32_t v = 0; v < n; ++v) members[v] = fwd[v] && bwd[v];
  return members;
}

// The growing file image. Blocks are appended in order, and pos() before a block gives the offset
// that goes into the layout.
class Out {
public:
  std::vector<std::uint8_t> bytes;

  std::uint64_t pos() const { return bytes.size(); }
  template <class T>
  void put(T value) {
    const auto at = bytes.size();
    bytes.resize(at + sizeof(T));
    std::memcpy(bytes.data() + at, &value, sizeof(T));
  }
  // The array type admits four letters plus the terminator, and the terminator is not written.
  void tag(const char (&t)[5]) { bytes.insert(bytes.end(), t, t + 4); }
};

std::uint32_t cell_index(const GraphModel& model, const NodeSpec& node) {
  // The same f32 arithmetic as the grid queries, clamped onto the grid.
  const float row_f = std::floor((node.lat - model.grid_min_lat) / model.cell_size_deg);
  const float col_f = std::floor((node.lon - model.grid_min_lon) / model.cell_size_deg);
  const auto rows = static_cast<std::int64_t>(model.grid_rows);
  const auto cols = static_cast<std::int64_t>(model.grid_cols);
  // Saturating before the clamp keeps a float beyond the integer range from being an undefined
  // conversion. With a zero minimum, cells of 1 degree and 5 columns, a node at 2.5, 1.25 gets row
  // 2, column 1 and cell 11.
  const std::int64_t row = common::clamp_between<std::int64_t>(common::saturating_cast<std::int32_t>(row_f), 0, rows - 1);
  const std::int64_t col = common::clamp_between<std::int64_t>(common::saturating_cast<std::int32_t>(col_f), 0, cols - 1);
  return static_cast<std::uint32_t>(row * cols + col);
}

}  // namespace

// Lays a grid over the nodes with at least one empty cell on each side. The model needs at least
// one node, since the extent comes from the nodes alone, and the cell size must be positive.
void fit_grid(GraphModel& model, float cell_size_deg) {
  float min_lat = std::numeric_limits<float>::max();
  float min_lon = std::numeric_limits<float>::max();
  float max_lat = std::numeric_limits<float>::lowest();
  float max_lon = std::numeric_limits<float>::lowest();
  for (const NodeSpec& node : model.nodes) {
    min_lat = std::min(min_lat, node.lat);
    min_lon = std::min(min_lon, node.lon);
    max_lat = std::max(max_lat, node.lat);
    max_lon = std::max(max_lon, node.lon);
  }
  model.cell_size_deg = cell_size_deg;
  model.grid_min_lat = min_lat - cell_size_deg;
  model.grid_min_lon = min_lon - cell_size_deg;
  // For latitudes 10 to 12.5 and cells of 1 degree the grid starts at 9 and has 3 + 3 = 6 rows;
  // the nodes fall in rows 1 to 3.
  model.grid_rows = static_cast<std::uint32_t>(std::ceil((max_lat - min_lat) / cell_size_deg)) + 3;
  model.grid_cols = static_cast<std::uint32_t>(std::ceil((max_lon - min_lon) / cell_size_deg)) + 3;
}

// The edge numbers in the result follow the file order that write_graph uses, so they match its
// edge records even when the model's edges are unsorted.
ReverseAdjacency reverse_adjacency(const GraphModel& model) { return reverse_of(model, group_edges(model)); }

std::vector<bool> main_component(const GraphModel& model) {
  const Grouping g = group_edges(model);
  return component_of(model, g, reverse_of(model, g));
}

// Lays the file out front to back and notes where each block starts. Optional values in the model
// replace the computed ones as given, without a consistency check, so a test can ask for a file
// whose parts disagree. Throws on an unsupported version or an edge whose source is not a node.
GraphFile write_graph(const GraphModel& model) {
  if (model.version < 1 || model.version > 6) throw std::invalid_argument("graph version outside 1-6");
  const auto n = static_cast<std::uint32_t>(model.nodes.size());
  const auto m = static_cast<std::uint32_t>(model.edges.size());
  const bool v6 = model.version == 6;
  const Grouping grouping = group_edges(model);

  GraphFile file;
  GraphLayout& layout = file.layout;
  // These sizes must equal the bytes put per record below: 4 + 4 + 4 for a node, 14 for an edge,
  // and 4 more for each in version 6.
  layout.node_record_size = v6 ? 16 : 12;
  layout.edge_record_size = v6 ? 18 : 14;
  Out out;
  const std::uint64_t cells = std::uint64_t{model.grid_rows} * model.grid_cols;
  out.bytes.reserve(64 + std::uint64_t{n} * (layout.node_record_size + 12) + std::uint64_t{m} * layout.edge_record_size +
                    4 * (cells + 1) + 4 * model.long_lengths.size() + 24 * (std::uint64_t{n} + m) / 2 + 1024);

  // Header; the block offsets (40..63) are patched once the blocks are placed.
  out.tag("VLMR");
  out.put<std::uint32_t>(model.version);
  out.put<std::uint32_t>(n);
  out.put<std::uint32_t>(m);
  out.put<float>(model.cell_size_deg);
  out.put<float>(model.grid_min_lat);
  out.put<float>(model.grid_min_lon);
  out.put<std::uint32_t>(model.grid_rows);
  out.put<std::uint32_t>(model.grid_cols);
  out.put<std::uint32_t>(static_cast<std::uint32_t>(model.long_lengths.size()));
  // Ten 4-byte fields end at byte 40. Filling up to 64 creates the bytes that put_u32 and put_u64
  // later overwrite, as those two cannot extend the file.
  out.bytes.resize(64, 0);

  for (std::uint32_t v = 0; v < n; ++v) {
    out.put<float>(model.nodes[v].lat);
    out.put<float>(model.nodes[v].lon);
    // Only the start is stored; a node's edges end where the next node's begin, and the last
    // node's at the edge count. An override shorter than the node list makes at() throw.
    out.put<std::uint32_t>(model.first_out ? model.first_out->at(v) : grouping.begin[v]);
    if (v6) out.put<std::uint32_t>(0);
  }
  layout.osm_ids = out.pos();
  for (const NodeSpec& node : model.nodes) out.put<std::int64_t>(node.osm_id);

  layout.edges = out.pos();
  for (std::uint32_t k = 0; k < m; ++k) {
    // Edges must be written in grouped order, because the node records and the reverse entries
    // refer to positions in that order.
    const EdgeSpec& e = model.edges[grouping.index(k)];
    out.put<std::uint32_t>(e.target);
    out.put<std::uint16_t>(e.length_dm);
    out.put<std::uint8_t>(e.highway_code);
    out.put<std::uint8_t>(e.maxspeed_kmh);
    out.put<std::uint8_t>(e.flags);
    out.put<std::uint8_t>(e.country_code);
    out.put<std::uint16_t>(e.elev_from_dm);
    out.put<std::uint16_t>(e.elev_to_dm);
    if (v6) out.put<std::int32_t>(e.extra);
  }

  layout.cell_starts = out.pos();
  // Setting either list turns off the computed index for both, and the one left unset is written
  // as empty.
  if (model.cell_starts || model.cell_nodes) {
    for (std::uint32_t s : model.cell_starts.value_or(std::vector<std::uint32_t>{})) out.put<std::uint32_t>(s);
    layout.cell_nodes = out.pos();
    for (std::uint32_t v : model.cell_nodes.value_or(std::vector<std::uint32_t>{})) out.put<std::uint32_t>(v);
  } else {
    std::vector<std::uint32_t> cell_of(n);
    // The same counting sort as for edges, with nodes put into cells. The extra slot holds the end
    // of the last cell, and the nodes of a cell stay in index order.
    std::vector<std::uint32_t> starts(cells + 1, 0);
    for (std::uint32_t v = 0; v < n; ++v) {
      cell_of[v] = cell_index(model, model.nodes[v]);
      ++starts[cell_of[v] + 1];
    }
    for (std::uint64_t c = 0; c < cells; ++c) starts[c + 1] += starts[c];
    std::vector<std::uint32_t> members(n);
    std::vector<std::uint32_t> cursor(starts.begin(), starts.end() - 1);
    for (std::uint32_t v = 0; v < n; ++v) members[cursor[cell_of[v]]++] = v;
    for (std::uint32_t s : starts) out.put<std::uint32_t>(s);
    layout.cell_nodes = out.pos();
    for (std::uint32_t v : members) out.put<std::uint32_t>(v);
  }
  layout.long_lengths = out.pos();
  for (float l : model.long_lengths) out.put<float>(l);
  layout.base_file_end = out.pos();

  if (model.version >= 3) {
    // Stays zero if the block is not written, and that zero then goes into the header.
    std::uint64_t offset = 0;
    if (model.write_restriction_block) {
      offset = layout.restriction_block = out.pos();
      // An override changes only the stored number; the pairs that follow are still all written.
      // The counts in the header have overrides of their own.
      out.put<std::uint32_t>(model.stored_pair_count.value_or(static_cast<std::uint32_t>(model.pairs.size())));
      for (auto [from, to] : model.pairs) {
        out.put<std::uint32_t>(from);
        out.put<std::uint32_t>(to);
      }
      out.put<std::uint32_t>(model.stored_triple_count.value_or(static_cast<std::uint32_t>(model.triples.size())));
      for (const auto& t : model.triples)
        for (std::int64_t id : t) out.put<std::int64_t>(id);
    }
    put_u64(out.bytes, kHeaderRestrictionOffset, model.restriction_offset_override.value_or(offset));
    put_u32(out.bytes, 48, model.header_pair_count.value_or(static_cast<std::uint32_t>(model.pairs.size())));
    put_u32(out.bytes, 52, model.header_triple_count.value_or(static_cast<std::uint32_t>(model.triples.size())));
  }

  // The remaining blocks are nested: the component bits are written only after a reverse block,
  // and the text records only after the component bits. Leaving out one block therefore drops
  // those behind it.
  if (model.version >= 4 && model.rcsr != Block::Absent) {
    const ReverseAdjacency reverse = reverse_of(model, grouping);
    layout.rcsr = out.pos();
    if (model.rcsr == Block::BadTag) out.tag("RCSX"); else out.tag("RCSR");
    // The Bad settings alter a single field, and the rest of the block is written as usual.
    out.put<std::uint32_t>(model.rcsr == Block::BadCount ? n + 1 : n);
    out.put<std::uint32_t>(m);
    for (std::uint32_t v = 0; v < n; ++v) out.put<std::uint32_t>(reverse.offsets[v]);
    // The entry area holds m entries; edges to no node leave slots at its end that
    // name no node, which readers skip.
    out.put<std::uint32_t>(model.rcsr == Block::BadLastOffset ? m + 1 : m);
    for (auto [source, edge] : reverse.entries) {
      out.put<std::uint32_t>(source);
      out.put<std::uint32_t>(edge);
    }
    for (std::size_t i = reverse.entries.size(); i < m; ++i) out.put<std::uint64_t>(~std::uint64_t{0});

    if (model.version >= 5 && model.mccm != Block::Absent) {
      const std::vector<bool> members =
          model.main_component ? *model.main_component : component_of(model, grouping, reverse);
      // Rounded up to whole bytes, so 9 nodes take 2; node 9 of a larger graph would be bit 1 of
      // byte 1. The sum is done in 64 bits so that it cannot wrap.
      const std::uint32_t byte_count = static_cast<std::uint32_t>((std::uint64_t{n} + 7) / 8);
      layout.mccm = out.pos();
      if (model.mccm == Block::BadTag) out.tag("MCCX"); else out.tag("MCCM");
      out.put<std::uint32_t>(n);
      out.put<std::uint32_t>(model.mccm == Block::BadCount ? byte_count + 1 : byte_count);
      std::vector<std::uint8_t> bits(byte_count, 0);
      for (std::uint32_t v = 0; v < n; ++v)
        if (members.at(v)) bits[v / 8] |= static_cast<std::uint8_t>(1u << (v % 8));
      out.bytes.insert(out.bytes.end(), bits.begin(), bits.end());

      if (v6 && model.tref != Block::Absent) {
        layout.tref = out.pos();
        const auto g = static_cast<std::uint32_t>(model.tref_records.size());
        if (model.tref == Block::BadTag) out.tag("TREX"); else out.tag("TREF");
        out.put<std::uint32_t>(model.tref == Block::BadCount ? 0x3fffffffu : g);
        // Offsets count from the first record byte, and one more than there are records is stored
        // so that each record has an end. Records of 3 and 5 bytes give 0, 3, 8.
        std::uint32_t offset = 0;
        for (const std::string& record : model.tref_records) {
          out.put<std::uint32_t>(offset);
          offset += static_cast<std::uint32_t>(record.size());
        }
        out.put<std::uint32_t>(model.tref == Block::BadLastOffset ? offset + 0x10000000u : offset);
        for (const std::string& record : model.tref_records) out.bytes.insert(out.bytes.end(), record.begin(), record.end());
      }
    }
  }
  // Written even if the block was left out, in which case layout.rcsr still has its initial value.
  if (model.version >= 4)
    put_u64(out.bytes, kHeaderReverseCsrOffset, model.rcsr_offset_override.value_or(layout.rcsr));

  // Appended after all blocks, so no offset in the layout points here unless one is overridden.
  out.bytes.insert(out.bytes.end(), model.trailing_bytes.begin(), model.trailing_bytes.end());
  file.bytes = std::move(out.bytes);
  return file;
}

vantrel::common::Result<void> save_bytes(const std::filesystem::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (!f) return vantrel::common::fail("Failed to create " + path.string());
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so it has to come before the test or a late write error would go
  // unnoticed.
  f.close();
  if (!f) return vantrel::common::fail("Failed to write " + path.string());
  return {};
}

// File errors come back in the result, but a model that write_graph rejects still throws.
vantrel::common::Result<void> save_graph(const std::filesystem::path& path, const GraphModel& model) {
  return save_bytes(path, write_graph(model).bytes);
}

// Overwrites four bytes in place, in host byte order. The range must already exist, as nothing
// here checks or extends it.
void put_u32(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint32_t value) {
  std::memcpy(bytes.data() + pos, &value, sizeof value);
}

void put_u64(std::vector<std::uint8_t>& bytes, std::uint64_t pos, std::uint64_t value) {
  std::memcpy(bytes.data() + pos, &value, sizeof value);
}

}  // namespace vantrel::fixtures
