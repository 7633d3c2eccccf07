// Graph files entering the artifact store: uploaded bytes or a copy of a file on the
// device, each stored with its SHA-256 and a new pending, inactive record; and the
// checksum preflight of a staged activation.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "admin/admin_manager.hpp"
#include "admin/checksum.hpp"
#include "admin/staged_file.hpp"
#include "vantrel/common/fs.hpp"
#include "vantrel/common/path_text.hpp"
#include "vantrel/common/time.hpp"
#include "vantrel/common/unicode.hpp"
#include "vantrel/common/unique_fd.hpp"

namespace vantrel::admin {

namespace fs = std::filesystem;
using common::Error;
using common::fail;
using common::Result;

namespace {

constexpr std::size_t kCopyChunkBytes = 1 << 20;

bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7F; }

// Whether the text can be part of a stored file name: no "/" (the file must be a direct
// child of the artifacts directory), no NUL, and no control character (C0, DEL, C1): a
// line break in an id or name would forge the pointer file's second line, the graph path.
bool fits_file_name(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c == '/' || is_control_byte(c)) return false;
    if (c == 0xC2 && i + 1 < text.size()) {  // U+0080 to U+009F
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F) return false;
    }
  }
  return true;
}

// The text with control bytes written as \xNN, so a refusal can name it readably.
std::string shown(std::string_view text) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_control_byte(c)) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += ch;
    }
  }
  return out;
}

Result<void> check_file_name_part(const char* what, std::string_view value) {
  if (fits_file_name(value)) return {};
  return fail(fmt::format("Invalid {} '{}': it must not contain '/', NUL or control characters", what, shown(value)));
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  std::ranges::transform(out, out.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  return out;
}

GraphArtifactMeta new_record(std::string_view artifact_id, const fs::path& target, std::string_view channel,
                             std::string checksum) {
  GraphArtifactMeta meta;
  meta.artifact_id = std::string(artifact_id);
  meta.file_path = common::path_text(target);
  if (!common::is_blank(channel)) meta.channel = std::string(channel);
  meta.checksum_sha256 = std::move(checksum);
  return meta;
}

}  // namespace

Result<GraphArtifactMeta> AdminManager::commit_artifact(StagedFile& staged, const fs::path& target,
                                                        GraphArtifactMeta meta, const std::string& on_move_failure) {
  std::lock_guard lock(store_lock_);
  // A store that cannot be read fails the call before the file of the same name is replaced.
  auto store = read_store_unlocked();
  if (!store) return fail(std::move(store.error()));
  if (auto moved = staged.commit(target); !moved) return fail(std::move(moved.error()).context(on_move_failure));
  meta.created_at_unix = std::max<std::int64_t>(0, common::unix_time_s());
  upsert_record(*store, meta);
  if (auto written = write_store_unlocked(*store); !written) return fail(std::move(written.error()));
  return meta;
}

Result<GraphArtifactMeta> AdminManager::upload_graph_artifact(std::string_view artifact_id, std::string_view file_name,
                                                              std::string_view channel, std::string_view file_data,
                                                              std::string_view expected_sha256) {
  if (common::is_blank(artifact_id)) return fail("artifact_id is required");
  if (file_data.empty()) return fail("file_data is empty");
  const std::string name = common::is_blank(file_name) ? std::string("routing_graph.bin") : std::string(file_name);
  if (auto r = check_file_name_part("artifact_id", artifact_id); !r) return fail(std::move(r.error()));
  if (auto r = check_file_name_part("file_name", name); !r) return fail(std::move(r.error()));
  std::string computed = sha256_hex(file_data);
  if (!common::is_blank(expected_sha256) && ascii_lower(expected_sha256) != computed) {
    return fail(fmt::format("Checksum mismatch: expected {}, got {}", expected_sha256, computed));
  }

  const fs::path target = artifacts_dir_ / fmt::format("{}-{}", artifact_id, name);
  const std::string failure = fmt::format("Failed writing {}", common::path_text(target));
  auto staged = StagedFile::create(artifacts_dir_);
  if (!staged) return fail(std::move(staged.error()).context(failure));
  auto written = staged->write(file_data);
  if (written) written = staged->finish();
  if (!written) return fail(std::move(written.error()).context(failure));
  return commit_artifact(*staged, target, new_record(artifact_id, target, channel, std::move(computed)), failure);
}

Result<GraphArtifactMeta> AdminManager::register_graph_artifact(std::string_view artifact_id,
                                                                std::string_view source_path,
                                                                std::string_view channel) {
  if (common::is_blank(artifact_id)) return fail("artifact_id is required");
  if (auto r = check_file_name_part("artifact_id", artifact_id); !r) return fail(std::move(r.error()));
  const std::string source(source_path);
  struct stat st;
  if (common::has_embedded_nul(source) || ::stat(source.c_str(), &st) != 0) {
    return fail(fmt::format("Source path does not exist: {}", source_path));
  }

  const fs::path target = artifacts_dir_ / fmt::format("{}-routing_graph.bin", artifact_id);
  const std::string failure = fmt::format("Failed copying '{}' to '{}'", source_path, common::path_text(target));
  // Opened without blocking and checked before any read: a FIFO without a writer would
  // block for ever, and a device such as /dev/zero would fill the disk.
  common::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return fail(Error::from_errno(errno).context(failure));
  if (::fstat(in.get(), &st) != 0) return fail(Error::from_errno(errno).context(failure));
  if (!S_ISREG(st.st_mode)) return fail(Error("not a regular file").context(failure));
  const int flags = ::fcntl(in.get(), F_GETFL);
  if (flags < 0 || ::fcntl(in.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return fail(Error::from_errno(errno).context(failure));
  }

  auto staged = StagedFile::create(artifacts_dir_);
  if (!staged) return fail(std::move(staged.error()).context(failure));
  // The checksum is taken of the bytes written to the copy, in the same pass.
  Sha256 hash;
  std::vector<char> buffer(kCopyChunkBytes);
  for (;;) {
    const ssize_t n = ::read(in.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(Error::from_errno(errno).context(failure));
    if (n == 0) break;
    const std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    hash.update(chunk);
    if (auto w = staged->write(chunk); !w) return fail(std::move(w.error()).context(failure));
  }
  if (auto f = staged->finish(); !f) return fail(std::move(f.error()).context(failure));
  return commit_artifact(*staged, target, new_record(artifact_id, target, channel, hash.finish_hex()), failure);
}

Result<void> AdminManager::verify_artifact_integrity(std::string_view artifact_id) {
  std::optional<GraphArtifactMeta> record;
  {
    std::lock_guard lock(store_lock_);  // for the read only
    auto store = read_store_unlocked();
    if (!store) return fail(std::move(store.error()));
    auto it = std::ranges::find(store->artifacts, artifact_id, &GraphArtifactMeta::artifact_id);
    if (it != store->artifacts.end()) record = std::move(*it);
  }
  if (!record) return fail(fmt::format("Artifact '{}' not found", artifact_id));
  auto computed = compute_file_sha256_hex(record->file_path);
  if (!computed) return fail(std::move(computed.error()));
  if (*computed != record->checksum_sha256) {
    return fail(fmt::format("Checksum mismatch for '{}' (expected {}, got {})", artifact_id, record->checksum_sha256,
                            *computed));
  }
  return {};
}

}  // namespace vantrel::admin
