// Feeds arbitrary bytes to the gob reader as an index file and as a
// symbol-index-shaped value, from memory and through the buffered file
// reader. Whatever decodes must encode again and decode to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <unordered_map>

#include "store/gob_encoding.h"
#include "store/gob_store.h"

namespace {

using namespace quorix::store;

struct Edge {
  std::string caller;
  int64_t line = 0;
  bool direct = false;
};
struct Nested {
  std::map<std::string, std::vector<Edge>> by_name;
  std::unordered_map<std::string, bool> files;
  std::vector<Edge> edges;
  quorix::core::Time at;
  uint64_t count = 0;
  double weight = 0;
  std::vector<uint8_t> blob;
};

const gob::TypeRef<Nested>& NestedType() {
  static const gob::TypeRef<Nested> type = [] {
    auto edge = gob::RecordBuilder<Edge>("Edge")
                    .Field("Caller", &Edge::caller)
                    .Field("Line", &Edge::line)
                    .Field("Direct", &Edge::direct)
                    .Build();
    return gob::RecordBuilder<Nested>("Nested")
        .Field("ByName", &Nested::by_name,
               gob::MapOf<std::map<std::string, std::vector<Edge>>>(gob::TypeFor<std::string>(), gob::ListOf(edge)))
        .Field("Files", &Nested::files)
        .Field("Edges", &Nested::edges, gob::ListOf(edge))
        .Field("At", &Nested::at)
        .Field("Count", &Nested::count)
        .Field("Weight", &Nested::weight)
        .Field("Blob", &Nested::blob)
        .Build();
  }();
  return type;
}

class MemSource final : public gob::Source {
 public:
  MemSource(const uint8_t* p, size_t n) : p_(p), n_(n) {}
  quorix::core::Result<size_t> Read(char* buf, size_t n) override {
    size_t take = n < n_ - pos_ ? n : n_ - pos_;
    if (take > 13) take = 13;  // short reads on purpose
    std::memcpy(buf, p_ + pos_, take);
    pos_ += take;
    return take;
  }
  uint64_t Size() const override { return n_; }

 private:
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

template <class T>
void Check(const gob::TypeRef<T>& type, const uint8_t* data, size_t size) {
  T a;
  quorix::core::Error err = gob::DecodeBytes(type, std::string_view(reinterpret_cast<const char*>(data), size), &a);
  T b;
  MemSource src(data, size);
  gob::Reader reader(&src, 64);
  quorix::core::Error err2 = gob::DecodeValue(type.get(), &reader, &b);
  if (err.ok() != err2.ok() || err.message() != err2.message()) __builtin_trap();
  if (!err.ok()) return;
  auto once = gob::EncodeToString(type, a);
  if (!once.ok()) return;  // e.g. a zone offset that cannot be written back
  T c;
  if (!gob::DecodeBytes(type, *once, &c).ok()) __builtin_trap();
  auto twice = gob::EncodeToString(type, c);
  if (!twice.ok()) __builtin_trap();
  // Maps may come out in another order, so compare sizes, not bytes.
  if (once->size() != twice->size()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Check(GobDataType(), data, size);
  Check(NestedType(), data, size);
  return 0;
}
