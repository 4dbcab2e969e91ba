#include "store/gob_index.h"

#include <memory>
#include <typeinfo>

namespace quorix::store {

const gob::TypeRef<Chunk>& ChunkGobType() {
  static const gob::TypeRef<Chunk> type = gob::RecordBuilder<Chunk>("Chunk")
                                              .Field("ID", &Chunk::id)
                                              .Field("FilePath", &Chunk::file_path)
                                              .Field("StartLine", &Chunk::start_line)
                                              .Field("EndLine", &Chunk::end_line)
                                              .Field("Content", &Chunk::content)
                                              .Field("Vector", &Chunk::vector)
                                              .Field("Hash", &Chunk::hash)
                                              .Field("UpdatedAt", &Chunk::updated_at)
                                              .Build();
  return type;
}

const gob::TypeRef<Document>& DocumentGobType() {
  static const gob::TypeRef<Document> type = gob::RecordBuilder<Document>("Document")
                                                 .Field("Path", &Document::path)
                                                 .Field("Hash", &Document::hash)
                                                 .Field("ModTime", &Document::mod_time)
                                                 .Field("ChunkIDs", &Document::chunk_ids)
                                                 .Build();
  return type;
}

using DocumentMap = decltype(GobData::documents);

const gob::TypeRef<GobData>& GobDataType() {
  using ChunkMap = decltype(GobData::chunks);
  static const gob::TypeRef<GobData> type =
      gob::RecordBuilder<GobData>("gobData")
          .Field("Chunks", &GobData::chunks, gob::MapOf<ChunkMap>(gob::TypeFor<std::string>(), ChunkGobType()))
          .Field("Documents", &GobData::documents, gob::MapOf<DocumentMap>(gob::TypeFor<std::string>(), DocumentGobType()))
          .Build();
  return type;
}

namespace {

// A chunk as the table hands it out for writing.
struct ChunkOut {
  const Chunk* record;
  VectorView vector;
};

// Where a chunk being read goes.
struct ChunkIn {
  ChunkTable* table;
  Slot slot;
  std::vector<float>* vector;  // scratch space, reused from chunk to chunk
};

// The "Chunk" record of ChunkGobType, with the vector kept outside the
// record: written from a ChunkOut, read into a ChunkIn.
class ChunkRecordType final : public gob::Type {
 public:
  ChunkRecordType() : Type(gob::Kind::kRecord, "Chunk", typeid(Chunk)), fields_(*ChunkGobType().get()->fields()) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].name == "Vector") vector_field_ = i;
    }
  }
  const std::vector<gob::RecordField>* fields() const override { return &fields_; }
  bool IsZero(const void*) const override { return false; }  // a record is always written

  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const ChunkOut& c = *static_cast<const ChunkOut*>(v);
    uint64_t n = 1;  // the closing 0
    ForWritten(c, [&](size_t delta, size_t i, const void* fv) {
      n += gob::UintSize(delta);
      n += i == vector_field_ ? gob::UintSize(c.vector.size) + gob::FloatsSize(c.vector.data, c.vector.size,
                                                                                c.vector.stride)
                              : fields_[i].type->Size(fv, st);
    });
    return n;
  }

  void Encode(const void* v, gob::Writer* w) const override {
    const ChunkOut& c = *static_cast<const ChunkOut*>(v);
    ForWritten(c, [&](size_t delta, size_t i, const void* fv) {
      w->PutUint(delta);
      if (i == vector_field_) {
        w->PutUint(c.vector.size);
        w->PutFloats(c.vector.data, c.vector.size, c.vector.stride);
      } else {
        fields_[i].type->Encode(fv, w);
      }
    });
    w->PutUint(0);
  }

  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    const ChunkIn& in = *static_cast<const ChunkIn*>(v);
    Chunk* record = in.table->Record(in.slot);
    return gob::detail::DecodeRecordFields(st, plan, [&](size_t local, const gob::Plan& fp) {
      const gob::RecordField& f = fields_[local];
      if (local != vector_field_) return f.type->Decode(st, fp, f.access->Get(record));
      if (!f.type->Decode(st, fp, in.vector)) return false;
      in.table->SetVector(in.slot, in.vector->data(), in.vector->size());
      return true;
    });
  }

 private:
  // Calls f(field delta, field number, value) for every field that is
  // written, in order; zero values are left out.
  template <class F>
  void ForWritten(const ChunkOut& c, F&& f) const {
    size_t prev = static_cast<size_t>(-1);
    for (size_t i = 0; i < fields_.size(); ++i) {
      const void* fv = nullptr;
      if (i == vector_field_) {
        if (c.vector.size == 0) continue;
      } else {
        fv = fields_[i].access->Get(c.record);
        if (fields_[i].type->IsZero(fv)) continue;
      }
      f(i - prev, i, fv);
      prev = i;
    }
  }

  std::vector<gob::RecordField> fields_;
  size_t vector_field_ = 0;
};

// The "Chunks" map over a ChunkTable.
class ChunkTableType final : public gob::Type {
 public:
  ChunkTableType()
      : Type(gob::Kind::kMap, "", typeid(ChunkTable)),
        key_(gob::TypeFor<std::string>().node()),
        elem_(std::make_shared<ChunkRecordType>()) {}
  const gob::Type* key() const override { return key_.get(); }
  const gob::Type* elem() const override { return elem_.get(); }
  bool IsZero(const void*) const override { return false; }  // the map always exists

  uint64_t Size(const void* v, gob::SizeState* st) const override {
    const ChunkTable& t = *static_cast<const ChunkTable*>(v);
    uint64_t n = gob::UintSize(t.size());
    t.ForEach([&](Slot, std::string_view key, const Chunk& record, VectorView vector) {
      ChunkOut out{&record, vector};
      n += gob::UintSize(key.size()) + key.size() + elem_->Size(&out, st);
    });
    return n;
  }

  void Encode(const void* v, gob::Writer* w) const override {
    const ChunkTable& t = *static_cast<const ChunkTable*>(v);
    w->PutUint(t.size());
    t.ForEach([&](Slot, std::string_view key, const Chunk& record, VectorView vector) {
      ChunkOut out{&record, vector};
      w->PutBytes(key.data(), key.size());
      elem_->Encode(&out, w);
    });
  }

  // Reads as the plain map of Chunk values does, step for step, so both
  // fail alike on the same input.
  bool Decode(gob::DecodeState* st, const gob::Plan& plan, void* v) const override {
    ChunkTable& t = *static_cast<ChunkTable*>(v);
    gob::Reader* r = st->r;
    uint64_t count;
    if (!r->GetCount(&count, "map")) return false;
    if (count > r->MessageLeft() / 2) return r->Fail("gob: map length exceeds input size");
    t = ChunkTable();
    t.Reserve(gob::ReserveCount<Chunk>(count, r->MessageLeft()));
    std::vector<float> vector;
    for (uint64_t i = 0; i < count; ++i) {
      std::string key;
      if (!key_->Decode(st, *plan.key, &key)) return false;
      ChunkIn in{&t, t.NewSlot(), &vector};
      if (!elem_->Decode(st, *plan.elem, &in)) return false;
      t.Bind(in.slot, std::move(key));
    }
    t.FinishLoad();
    return true;
  }

 private:
  std::shared_ptr<const gob::Type> key_;
  std::shared_ptr<const gob::Type> elem_;
};

}  // namespace

const gob::TypeRef<IndexData>& IndexDataType() {
  static const gob::TypeRef<IndexData> type =
      gob::RecordBuilder<IndexData>("gobData")
          .Field("Chunks", &IndexData::chunks, gob::TypeRef<ChunkTable>(std::make_shared<ChunkTableType>()))
          .Field("Documents", &IndexData::documents,
                 gob::MapOf<DocumentMap>(gob::TypeFor<std::string>(), DocumentGobType()))
          .Build();
  return type;
}

}  // namespace quorix::store
