/*
 * Reads git objects from one objects directory: ObjectStore forwards read and type_of to Impl,
 * which checks pack indexes first and falls back to loose files. Pack indexes are listed once, on
 * the first lookup, and kept for the store's lifetime. A packed object is resolved by following
 * offset and reference deltas down to a base, then applying the collected deltas in reverse. Loose
 * objects are inflated with the one Inflater shared by all calls, and their headers are parsed by
 * loose_header. kMaxObject and kMaxDeltaDepth bound memory use and chain length.
 */
#include "git/git_objects.hpp"

#include <cstdint>
#include <utility>
#include <vector>

#include "git/git_pack.hpp"

namespace zandrel::git {

namespace {

// Commits and tags are a few hundred bytes; anything near this is not one
// this reader needs, and bounds what hostile sizes can allocate.
constexpr std::uint64_t kMaxObject = 16u << 20;
// Git itself never writes chains deeper than 4095; a bound also stops
// reference deltas that point at each other.
constexpr std::size_t kMaxDeltaDepth = 4096;

// Returns -1 for any non-hex character; both letter cases are accepted.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// This relies on the numeric values of the non-delta EntryKinds matching ObjectType 1 to 4. It is
// only reached for entries that are neither kind of delta.
ObjectType type_of_kind(EntryKind k) { return static_cast<ObjectType>(static_cast<int>(k)); }

// "{type} {size}\0" at the start of a loose object.
std::pair<ObjectType, std::uint64_t> loose_header(std::string_view head, std::size_t& header_len) {
  const auto nul = head.find('\0');
  const auto sp = head.find(' ');
  // The gap nul - sp of 2 to 20 allows 1 to 19 size digits, which always fits in uint64. For "blob
  // 12\0": sp=4, nul=7, size is 12 and header_len is 8.
  if (nul == std::string_view::npos || sp == std::string_view::npos || sp > nul || nul - sp < 2 || nul - sp > 20)
    throw GitFormatError("bad loose object header");
  const std::string_view name = head.substr(0, sp);
  ObjectType type;
  if (name == "commit") type = ObjectType::Commit;
  else if (name == "tree") type = ObjectType::Tree;
  else if (name == "blob") type = ObjectType::Blob;
  else if (name == "tag") type = ObjectType::Tag;
  else throw GitFormatError("bad loose object type");
  std::uint64_t size = 0;
  for (std::size_t i = sp + 1; i < nul; ++i) {
    if (head[i] < '0' || head[i] > '9') throw GitFormatError("bad loose object size");
    size = size * 10 + std::uint64_t(head[i] - '0');
  }
  header_len = nul + 1;
  return {type, size};
}

// Rebuilds an object from its base and a git delta; every copy is checked
// against both buffers and the announced result size.
std::string apply_delta(const std::string& base, const std::string& delta) {
  std::size_t pos = 0;
  auto byte = [&]() -> unsigned {
    if (pos >= delta.size()) throw GitFormatError("truncated delta");
    return static_cast<unsigned char>(delta[pos++]);
  };
  // Little-endian base-128 with the high bit meaning "more follows". Bytes 0x90 0x01 give 0x10 |
  // 1<<7 = 144; the shift bound stops after 10 bytes.
  auto varint = [&]() {
    std::uint64_t v = 0;
    unsigned c;
    int shift = 0;
    do {
      if (shift > 63) throw GitFormatError("bad delta size");
      c = byte();
      v |= std::uint64_t(c & 0x7f) << shift;
      shift += 7;
    } while (c & 0x80);
    return v;
  };
  // The first size must equal the base length exactly.
  if (varint() != base.size()) throw GitFormatError("delta does not fit its base");
  const std::uint64_t size = varint();
  if (size > kMaxObject) throw GitFormatError("delta result too large");
  std::string out;
  // The reservation is bounded because size was capped at kMaxObject just above.
  out.reserve(size);
  while (pos < delta.size()) {
    const unsigned cmd = byte();
    // In a copy, bits 0-3 choose which offset bytes follow and bits 4-6 choose which length bytes
    // follow, little-endian. For example, 0x91 0x05 0x0a copies 10 bytes from offset 5.
    if (cmd & 0x80) {
      std::uint64_t off = 0, len = 0;
      for (int i = 0; i < 4; ++i)
        if (cmd & (1u << i)) off |= std::uint64_t(byte()) << (8 * i);
      for (int i = 0; i < 3; ++i)
        if (cmd & (0x10u << i)) len |= std::uint64_t(byte()) << (8 * i);
      // An encoded length of zero stands for 0x10000.
      if (len == 0) len = 0x10000;
      // Subtractions are used instead of additions, so the bound checks cannot overflow.
      if (off > base.size() || len > base.size() - off || len > size - out.size())
        throw GitFormatError("delta copies out of range");
      out.append(base, off, len);
    } else if (cmd != 0) {
      if (cmd > delta.size() - pos || cmd > size - out.size()) throw GitFormatError("delta inserts out of range");
      out.append(delta, pos, cmd);
      pos += cmd;
    } else {
      throw GitFormatError("reserved delta opcode");
    }
  }
  if (out.size() != size) throw GitFormatError("delta result has the wrong size");
  return out;
}

}  // namespace

std::optional<ObjectId> parse_object_id(std::string_view hex) {
  // Two hex digits make each byte, high nibble first: "0a..." gives byte 0 = 0x0a.
  if (hex.size() != 40) return std::nullopt;
  ObjectId id;
  for (std::size_t i = 0; i < 20; ++i) {
    const int hi = hex_value(hex[2 * i]), lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    id[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return id;
}

std::string to_hex(const ObjectId& id) {
  // Output is always lowercase, whatever the input case was.
  static const char digits[] = "0123456789abcdef";
  std::string s(40, '0');
  for (std::size_t i = 0; i < 20; ++i) {
    s[2 * i] = digits[id[i] >> 4];
    s[2 * i + 1] = digits[id[i] & 15];
  }
  return s;
}

struct ObjectStore::Impl {
  std::filesystem::path dir;
  bool packs_listed = false;
  std::vector<std::unique_ptr<PackFile>> packs;
  Inflater z;

  struct Location {
    PackFile* pack;
    std::uint64_t offset;
  };

  std::optional<Location> find_packed(const ObjectId& id) {
    if (!packs_listed) {
      packs_listed = true;
      std::error_code ec;
      // The error_code form means a missing pack directory just yields no packs, while other
      // listing errors throw. Only pack-*.idx names are opened, and a failed open is skipped.
      for (std::filesystem::directory_iterator it(dir / "pack", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with("pack-") && name.ends_with(".idx"))
          if (auto p = PackFile::open(it->path())) packs.push_back(std::move(p));
      }
      if (ec && ec != std::errc::no_such_file_or_directory) throw GitFormatError("cannot list packs");
    }
    // Packs are tried in directory order, and the first one holding the id wins.
    for (auto& p : packs)
      if (auto off = p->find(id)) return Location{p.get(), *off};
    return std::nullopt;
  }

  // The compressed file of a loose object; nothing when there is none.
  std::optional<std::string> loose_file(const ObjectId& id) {
    const std::string hex = to_hex(id);
    // The first two hex digits name the subdirectory and the other 38 the file. The compressed
    // file is capped at twice kMaxObject.
    return read_small_file(dir / hex.substr(0, 2) / hex.substr(2), 2 * kMaxObject);
  }

  std::pair<ObjectType, std::uint64_t> loose_type(const std::string& file, std::size_t& header_len) {
    const auto* in = reinterpret_cast<const unsigned char*>(file.data());
    // Only the first 32 inflated bytes are needed: "commit", a space, 19 digits and the NUL come
    // to 27.
    return loose_header(z.prefix(in, file.size(), 32), header_len);
  }

  Object read_loose(const ObjectId& id) {
    const auto file = loose_file(id);
    if (!file) throw GitFormatError("missing object " + to_hex(id));
    std::size_t header_len = 0;
    const auto [type, size] = loose_type(*file, header_len);
    // The announced size is checked before anything is fully inflated.
    if (size > kMaxObject) throw GitFormatError("object too large: " + to_hex(id));
    const auto* in = reinterpret_cast<const unsigned char*>(file->data());
    std::string all = z.exact(in, file->size(), header_len + size);
    // All compressed input must be used up, so trailing bytes reject the object.
    if (z.used_input() != file->size()) throw GitFormatError("garbage after loose object " + to_hex(id));
    return {type, all.substr(header_len)};
  }

  // Each delta is stored with its pack, because a reference delta's base may sit in a different
  // pack.
  Object read(const ObjectId& id) {
    const auto loc = find_packed(id);
    if (!loc) return read_loose(id);
    PackFile* pack = loc->pack;
    std::uint64_t offset = loc->offset;
    std::vector<std::pair<PackFile*, PackEntry>> deltas;
    Object obj;
    while (true) {
      if (deltas.size() > kMaxDeltaDepth) throw GitFormatError("delta chain too deep");
      const PackEntry e = pack->entry(offset);
      if (e.kind == EntryKind::OfsDelta) {
        deltas.emplace_back(pack, e);
        // An offset delta's base always lies in the same pack.
        offset = e.base_offset;
      } else if (e.kind == EntryKind::RefDelta) {
        deltas.emplace_back(pack, e);
        const auto base = find_packed(e.base_id);
        // A reference delta whose base is in no pack ends the chain with the loose object as the
        // base.
        if (!base) {
          obj = read_loose(e.base_id);
          break;
        }
        pack = base->pack;
        offset = base->offset;
      } else {
        obj = {type_of_kind(e.kind), pack->inflate(z, e, kMaxObject)};
        break;
      }
    }
    // Deltas were collected outermost first. For chain A→B→C with C the base, deltas=[A,B], so B
    // is applied to C and then A to that result.
    for (auto it = deltas.rbegin(); it != deltas.rend(); ++it)
      obj.data = apply_delta(obj.data, it->first->inflate(z, it->second, 2 * kMaxObject));
    return obj;
  }

  // Follows the same chain as read without inflating any delta. For a loose object, only the
  // header is inflated.
  ObjectType type_of(const ObjectId& id) {
    auto loc = find_packed(id);
    if (!loc) {
      const auto file = loose_file(id);
      if (!file) throw GitFormatError("missing object " + to_hex(id));
      std::size_t header_len = 0;
      return loose_type(*file, header_len).first;
    }
    for (std::size_t depth = 0; depth <= kMaxDeltaDepth; ++depth) {
      const PackEntry e = loc->pack->entry(loc->offset);
      if (e.kind == EntryKind::OfsDelta) {
        loc->offset = e.base_offset;
      } else if (e.kind == EntryKind::RefDelta) {
        const auto base = find_packed(e.base_id);
        // The recursion finds no pack for the base, so it ends in the loose-file branch.
        if (!base) return type_of(e.base_id);
        loc = base;
      } else {
        return type_of_kind(e.kind);
      }
    }
    throw GitFormatError("delta chain too deep");
  }
};

// Only the path is stored; no file is touched until the first lookup.
ObjectStore::ObjectStore(const std::filesystem::path& objects_dir) : impl_(std::make_unique<Impl>()) {
  impl_->dir = objects_dir;
}

// Defined here because Impl is complete in this file, which the unique_ptr destructor needs.
ObjectStore::~ObjectStore() = default;

Object ObjectStore::read(const ObjectId& id) { return impl_->read(id); }

ObjectType ObjectStore::type_of(const ObjectId& id) { return impl_->type_of(id); }

}  // namespace zandrel::git
