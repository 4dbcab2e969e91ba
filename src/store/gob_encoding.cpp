/*
 * Turns one value into a self-describing gob stream and back. Encoding measures the value, numbers
 * its types, sends one definition message per type that is not built in, and then the value
 * message. Decoding collects definitions until a message with a positive type id arrives, checks
 * them, compiles the stream's type against the local one into a Plan and reads the value by that
 * plan. Reader and Writer keep their first error, and the reading functions pass false upwards, so
 * a caller looks at the error once at the end. While reading, msg_left_ counts what remains of the
 * current message and bounds the lengths found in it.
 */
#include "store/gob_encoding.h"

#include <cfloat>
#include <cinttypes>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <deque>

namespace quorix::store::gob {

namespace {

// The text is cut at 255 characters, the room in buf. The attribute lets the compiler check the
// arguments against the format string.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// ---------------------------------------------------------------------------
// Writer

Writer::Writer(Sink* sink, size_t buffer_size)
    : sink_(sink), buf_(new char[buffer_size < 64 ? 64 : buffer_size]), cap_(buffer_size < 64 ? 64 : buffer_size) {}

// Does not write what is still buffered: those bytes are lost unless Flush was called.
Writer::~Writer() { delete[] buf_; }

// After a failed write nothing more reaches the sink, but pos_ still goes back to 0, so later puts
// find room and the first error waits in err_ for Flush.
void Writer::Drain() {
  if (pos_ > 0 && err_.ok()) err_ = sink_->Write(buf_, pos_);
  pos_ = 0;
}

void Writer::PutRaw(const void* data, size_t n) {
  if (n == 0) return;  // data may be the null data() of an empty vector
  if (n <= cap_ - pos_) {
    std::memcpy(buf_ + pos_, data, n);
    pos_ += n;
    return;
  }
  // The buffered bytes must go out first to keep the order. With a buffer of 64, 40 new bytes then
  // go straight to the sink, while 20 are copied to the start of the buffer to be joined by later
  // ones.
  Drain();
  if (n > cap_ / 2) {
    if (err_.ok()) err_ = sink_->Write(static_cast<const char*>(data), n);
    return;
  }
  std::memcpy(buf_, data, n);
  pos_ = n;
}

// Has to agree with PutFloats to the byte, because a message's length is sent before its contents.
// Both widen to double first: the size depends on the double's bit pattern, not on the float's.
uint64_t FloatsSize(const float* data, size_t n, size_t stride) {
  uint64_t total = 0;
  for (size_t i = 0; i < n; ++i) total += UintSize(FloatBits(static_cast<double>(data[i * stride])));
  return total;
}

void Writer::PutFloats(const float* data, size_t n, size_t stride) {
  for (size_t i = 0; i < n; ++i) PutFloat(static_cast<double>(data[i * stride]));
}

// Returns the first sink error since the writer was made, so one check here covers all the puts
// before it.
core::Error Writer::Flush() {
  Drain();
  return err_;
}

// ---------------------------------------------------------------------------
// Reader

Reader::Reader(Source* src, size_t buffer_size)
    : src_(src),
      buf_(new char[buffer_size < 64 ? 64 : buffer_size]),
      cap_(buffer_size < 64 ? 64 : buffer_size),
      p_(buf_),
      end_(buf_),
      src_left_(src->Size()) {}

// Reads straight from the caller's memory, which must stay valid as long as the reader is used.
// With no source behind it, Fill can only confirm bytes that are already there.
Reader::Reader(const char* data, size_t n) : p_(data), end_(data + n) {}

Reader::~Reader() { delete[] buf_; }

// Keeps the first error, as later ones may just follow from it. Returning false lets callers write
// `return Fail(...)`.
bool Reader::Fail(std::string message) {
  if (err_.ok()) err_ = core::Error::New(std::move(message));
  return false;
}

// Makes n contiguous bytes available at p_ without counting them against msg_left_. The bytes may
// move, so a pointer taken from p_ earlier is no longer valid afterwards. False without a recorded
// error means the input is too short or n exceeds the buffer; callers use failed() to tell that
// from a read error.
bool Reader::Fill(size_t n) {
  size_t avail = static_cast<size_t>(end_ - p_);
  if (avail >= n) return true;
  if (src_ == nullptr || n > cap_) return false;
  // The unread tail goes to the front so that the rest of the buffer can be filled. The two ranges
  // may overlap, hence memmove.
  if (avail > 0 && p_ != buf_) std::memmove(buf_, p_, avail);
  p_ = buf_;
  end_ = buf_ + avail;
  while (avail < n && src_left_ > 0) {
    // Asks for all the free room rather than just the missing bytes, so that the next calls are
    // served from memory.
    size_t want = cap_ - avail;
    if (want > src_left_) want = static_cast<size_t>(src_left_);
    core::Result<size_t> got = src_->Read(buf_ + avail, want);
    if (!got.ok()) {
      if (err_.ok()) err_ = got.error();
      return false;
    }
    if (*got == 0) {  // the input ended early (the file shrank)
      src_left_ = 0;
      break;
    }
    avail += *got;
    src_left_ -= *got;
    end_ = buf_ + avail;
  }
  return avail >= n;
}

// Reads the length prefix and opens the message. `first` only selects the error text for an input
// that has ended. Bytes left over from the previous message are not skipped, so the caller must
// have used that one up.
bool Reader::NextMessage(bool first) {
  if (end_ == p_ && !Fill(1)) {
    if (failed()) return false;
    return Fail(first ? "EOF" : "unexpected EOF");
  }
  // The length prefix is not part of any message: let it read from
  // everything that is left.
  msg_left_ = static_cast<uint64_t>(end_ - p_) + src_left_;
  uint64_t len;
  if (!GetUint(&len)) return false;
  // Measured again because reading the prefix has moved p_ and may have refilled the buffer.
  uint64_t rest = static_cast<uint64_t>(end_ - p_) + src_left_;
  if (len > rest) {
    msg_left_ = 0;
    return Truncated();
  }
  if (len == 0) return Fail("gob: empty message");
  msg_left_ = len;
  return true;
}

// A first byte below 128 is the number itself; otherwise 256 minus that byte tells how many
// big-endian bytes follow. FE 01 00 gives n = 2 and the value 256.
bool Reader::GetUintSlow(uint64_t* u) {
  if (failed()) return false;
  if (msg_left_ == 0) return Truncated();
  // The longest form takes 9 bytes, but near the end of a message fewer may be left, and asking
  // for more could fail on a valid stream.
  size_t need = msg_left_ < 9 ? static_cast<size_t>(msg_left_) : 9;
  if (!Fill(need)) return failed() ? false : Truncated();
  uint8_t b = static_cast<uint8_t>(*p_);
  if (b < 128) {
    *u = b;
    ++p_;
    --msg_left_;
    return true;
  }
  size_t n = 256 - b;
  if (n > 8) return Fail("gob: encoded unsigned integer out of range");
  if (n + 1 > msg_left_) return Truncated();
  uint64_t v = 0;
  for (size_t i = 1; i <= n; ++i) v = (v << 8) | static_cast<uint8_t>(p_[i]);
  p_ += n + 1;
  msg_left_ -= n + 1;
  *u = v;
  return true;
}

// Each element takes at least one byte, so a count above the bytes left in the message cannot be
// right. Callers rely on this bound before they resize or loop.
bool Reader::GetCount(uint64_t* n, const char* what) {
  if (!GetUint(n)) return false;
  if (*n > msg_left_) {
    return Fail(Format("gob: %s length %" PRIu64 " exceeds the %" PRIu64 " bytes left in the message", what, *n,
                       msg_left_));
  }
  return true;
}

// Takes what is buffered first and the remainder from the source. On failure `dst` may already be
// partly written.
bool Reader::GetRaw(char* dst, size_t n) {
  if (n == 0) return true;  // dst may be the null data() of an empty vector
  if (n > msg_left_) return Truncated();
  size_t avail = static_cast<size_t>(end_ - p_);
  size_t take = avail < n ? avail : n;
  std::memcpy(dst, p_, take);
  p_ += take;
  msg_left_ -= take;
  dst += take;
  n -= take;
  // Large remainders go straight from the source into the destination.
  while (n > 0) {
    if (src_ == nullptr || src_left_ == 0) return Truncated();
    // The buffer is empty by now, so reading around it keeps the order. A source may return less
    // than asked, in which case the loop goes on with the remainder.
    if (n >= cap_ / 2) {
      size_t want = n < src_left_ ? n : static_cast<size_t>(src_left_);
      core::Result<size_t> got = src_->Read(dst, want);
      if (!got.ok()) {
        if (err_.ok()) err_ = got.error();
        return false;
      }
      if (*got == 0) {
        src_left_ = 0;
        return Truncated();
      }
      src_left_ -= *got;
      msg_left_ -= *got;
      dst += *got;
      n -= *got;
      continue;
    }
    // A remainder below half the buffer goes through Fill, which also reads ahead for the calls
    // that follow.
    if (!Fill(n)) return failed() ? false : Truncated();
    std::memcpy(dst, p_, n);
    p_ += n;
    msg_left_ -= n;
    n = 0;
  }
  return true;
}

bool Reader::SkipBytes(uint64_t n) {
  if (n > msg_left_) return Truncated();
  while (n > 0) {
    size_t avail = static_cast<size_t>(end_ - p_);
    if (avail == 0) {
      size_t want = n < cap_ ? static_cast<size_t>(n) : cap_;
      // Fill may return false and still have brought some bytes, for instance when the input ends;
      // those are used up first. Only an empty buffer means that no progress is possible.
      if (!Fill(want) && end_ == p_) return failed() ? false : Truncated();
      continue;
    }
    size_t take = avail < n ? avail : static_cast<size_t>(n);
    p_ += take;
    msg_left_ -= take;
    n -= take;
  }
  return true;
}

// GetCount limits n before the resize, so a damaged length cannot ask for more memory than the
// message has bytes.
bool Reader::GetString(std::string* s) {
  uint64_t n;
  if (!GetCount(&n, "text")) return false;
  s->resize(static_cast<size_t>(n));
  return GetRaw(s->data(), static_cast<size_t>(n));
}

bool Reader::GetBytes(std::vector<uint8_t>* b) {
  uint64_t n;
  if (!GetCount(&n, "byte list")) return false;
  b->resize(static_cast<size_t>(n));
  return GetRaw(reinterpret_cast<char*>(b->data()), static_cast<size_t>(n));
}

namespace {

// The float loop. A number takes at most 9 bytes, so while 9 bytes per
// remaining number are buffered and left in the message, a whole run is
// parsed without bounds checks. The byte-reversed IEEE pattern in k bytes
// is the 8 bytes after the count byte, read little-endian and shifted up by
// the bytes that were left out.
template <class T>
bool GetFloatsImpl(Reader* r, const char*& p, const char* end, uint64_t& msg_left, T* out, size_t n,
                   size_t* done) {
  size_t i = 0;
  // May stop with i < n when fewer than 9 bytes are at hand; *done then tells GetFloatRun where to
  // go on.
  while (i < n) {
    uint64_t room = static_cast<uint64_t>(end - p);
    if (msg_left < room) room = msg_left;
    if (room < 9) break;
    // With 100 bytes of room the run is 11 numbers, which take 99 bytes at most. Shorter numbers
    // leave bytes over, so the room is worked out anew after each run.
    size_t run = static_cast<size_t>(room / 9);
    if (run > n - i) run = n - i;
    const char* q = p;
    bool bad = false;
    for (size_t j = 0; j < run; ++j) {
      uint8_t b = static_cast<uint8_t>(*q);
      uint64_t bits;
      if (b < 128) {
        // A single byte is the lowest byte of the reversed pattern, so the swap moves it to the
        // top: 0x40 becomes 0x4000000000000000, which is 2.0.
        bits = __builtin_bswap64(b);
        q += 1;
      } else {
        size_t k = 256 - b;
        if (k > 8) {
          // The position is settled before failing, so the reader stands at the number that could
          // not be read.
          msg_left -= static_cast<uint64_t>(q - p);
          p = q;
          *done = i + j;
          // A bad float earlier in the run comes first in the stream.
          return r->Fail(bad ? "gob: float value out of range for a 32-bit float"
                             : "gob: encoded unsigned integer out of range");
        }
        uint64_t w;
        // Eight bytes are loaded even for a shorter number, which is why the run demands 9 bytes
        // for each.
        std::memcpy(&w, q + 1, 8);
        // 1.0 arrives as FE F0 3F: k is 2, the low half-word of w is 0x3FF0, and the shift by 48
        // puts it on top while pushing out the bytes that belong to the next number.
        bits = w << (8 * (8 - k));
        q += k + 1;
      }
      double d;
      std::memcpy(&d, &bits, sizeof d);
      // Infinity is let through, and so is NaN, since its comparison is false; only a finite
      // double too large for a float counts. The flag is gathered over the run and looked at after
      // it.
      if constexpr (std::is_same_v<T, float>) bad |= std::fabs(d) > FLT_MAX && std::fabs(d) != HUGE_VAL;
      out[i + j] = static_cast<T>(d);
    }
    msg_left -= static_cast<uint64_t>(q - p);
    p = q;
    i += run;
    if (bad) {
      *done = i;
      return r->Fail("gob: float value out of range for a 32-bit float");
    }
  }
  *done = i;
  return true;
}

}  // namespace

// Alternates two ways of reading. The run parser stops when fewer than 9 bytes are buffered or
// left in the message; GetUintSlow then takes one number with full checks and refills the buffer,
// after which runs can resume. The last few numbers of a message may all take the slow way.
template <typename T>
bool Reader::GetFloatRun(T* out, size_t n) {
  while (n > 0) {
    size_t done = 0;
    if (!GetFloatsImpl(this, p_, end_, msg_left_, out, n, &done)) return false;
    out += done;
    n -= done;
    if (n == 0) break;
    uint64_t u;
    if (!GetUintSlow(&u)) return false;
    double d = BitsFloat(u);
    if constexpr (std::is_same_v<T, float>) {
      if (std::fabs(d) > FLT_MAX && std::isfinite(d)) return Fail("gob: float value out of range for a 32-bit float");
    }
    *out++ = static_cast<T>(d);
    --n;
  }
  return true;
}

bool Reader::GetFloats(float* out, size_t n) { return GetFloatRun(out, n); }
bool Reader::GetFloats(double* out, size_t n) { return GetFloatRun(out, n); }

// ---------------------------------------------------------------------------
// Time: Go's binary form. Byte 0 the version, 1-8 the seconds since
// 0001-01-01 UTC, 9-12 the nanoseconds, 13-14 the zone offset in minutes
// (-1 for UTC), and in version 2 a 16th byte with the offset's seconds.

namespace detail {

namespace {

constexpr uint8_t kTimeV1 = 1;
constexpr uint8_t kTimeV2 = 2;

// The zone part of an encoded time, worked out in one place so that TimeSize and EncodeTime choose
// the same version. The defaults are the form of a UTC time.
struct TimeForm {
  uint8_t version = kTimeV1;
  int16_t offset_min = -1;
  int8_t offset_sec = 0;
  bool ok = true;
};

TimeForm TimeFormOf(const core::Time& t) {
  TimeForm f;
  if (t.IsUTC()) return f;
  int32_t offset = t.OffsetSeconds();
  // Division and remainder both round toward zero, so the parts share a sign: -3630 seconds become
  // -60 minutes and -30 seconds, and DecodeTime adds them up again.
  if (offset % 60 != 0) {
    f.version = kTimeV2;
    f.offset_sec = static_cast<int8_t>(offset % 60);
  }
  int32_t minutes = offset / 60;
  // -1 minutes would read back as UTC.
  if (minutes < -32768 || minutes == -1 || minutes > 32767) f.ok = false;
  f.offset_min = static_cast<int16_t>(minutes);
  return f;
}

}  // namespace

// Counts the length byte in front of the 15 or 16 bytes. An offset that cannot be expressed is
// recorded here, because EncodeTime has no way to report it and EncodeValue looks at st->err
// before it writes.
uint64_t TimeSize(const core::Time& t, SizeState* st) {
  TimeForm f = TimeFormOf(t);
  if (!f.ok && st->err.ok()) st->err = core::Error::New("Time.MarshalBinary: unexpected zone offset");
  return f.version == kTimeV2 ? 17 : 16;
}

void EncodeTime(const core::Time& t, Writer* w) {
  TimeForm f = TimeFormOf(t);
  uint8_t b[16];
  b[0] = f.version;
  uint64_t sec = static_cast<uint64_t>(t.InternalSeconds());
  for (int i = 0; i < 8; ++i) b[1 + i] = static_cast<uint8_t>(sec >> (56 - 8 * i));
  uint32_t nsec = static_cast<uint32_t>(t.Nanosecond());
  for (int i = 0; i < 4; ++i) b[9 + i] = static_cast<uint8_t>(nsec >> (24 - 8 * i));
  // The cast keeps the two's complement bits, so the UTC mark -1 goes out as FF FF.
  uint16_t off = static_cast<uint16_t>(f.offset_min);
  b[13] = static_cast<uint8_t>(off >> 8);
  b[14] = static_cast<uint8_t>(off);
  size_t n = 15;
  if (f.version == kTimeV2) b[n++] = static_cast<uint8_t>(f.offset_sec);
  w->PutBytes(b, n);
}

bool DecodeTime(Reader* r, core::Time* t) {
  uint64_t n;
  if (!r->GetCount(&n, "time")) return false;
  if (n == 0) return r->Fail("Time.UnmarshalBinary: no data");
  // Must come before the read, since b holds just 16 bytes. The exact length depends on the
  // version byte and can be checked only after it.
  if (n > 16) return r->Fail("Time.UnmarshalBinary: invalid length");
  uint8_t b[16];
  if (!r->GetRaw(reinterpret_cast<char*>(b), static_cast<size_t>(n))) return false;
  if (b[0] != kTimeV1 && b[0] != kTimeV2) return r->Fail("Time.UnmarshalBinary: unsupported version");
  if (n != (b[0] == kTimeV2 ? 16u : 15u)) return r->Fail("Time.UnmarshalBinary: invalid length");
  uint64_t sec = 0;
  for (int i = 0; i < 8; ++i) sec = (sec << 8) | b[1 + i];
  uint32_t nsec = 0;
  for (int i = 0; i < 4; ++i) nsec = (nsec << 8) | b[9 + i];
  int32_t ns = static_cast<int32_t>(nsec);
  // A count with its top bit set turns negative in the cast and is caught by the first test.
  if (ns < 0 || ns >= 1000000000) return r->Fail("gob: time nanoseconds out of range");
  // Going through int16_t restores the sign: FF FF becomes -1 and the offset -60, which the test
  // below takes as UTC.
  int32_t offset = static_cast<int16_t>(static_cast<uint16_t>((b[13] << 8) | b[14])) * 60;
  if (b[0] == kTimeV2) offset += static_cast<int8_t>(b[15]);
  if (offset == -60) {
    *t = core::Time::FromInternal(static_cast<int64_t>(sec), ns, 0, true);
  } else {
    *t = core::Time::FromInternal(static_cast<int64_t>(sec), ns, offset, false);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Records

uint64_t RecordSize(const std::vector<RecordField>& fields, const void* v, SizeState* st) {
  uint64_t n = 1;  // the closing 0
  // Fields are sent as the distance from the previous one sent. Starting at -1 makes the first
  // distance at least 1 and leaves 0 free as the end mark: with fields 0 and 3 set, the distances
  // are 1 and 3.
  int64_t prev = -1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const void* fv = fields[i].access->Get(v);
    if (fields[i].type->IsZero(fv)) continue;
    n += UintSize(static_cast<uint64_t>(static_cast<int64_t>(i) - prev)) + fields[i].type->Size(fv, st);
    prev = static_cast<int64_t>(i);
  }
  return n;
}

// Must skip the same fields and compute the same distances as RecordSize, or the length sent ahead
// of the message would be wrong.
void EncodeRecord(const std::vector<RecordField>& fields, const void* v, Writer* w) {
  int64_t prev = -1;
  for (size_t i = 0; i < fields.size(); ++i) {
    const void* fv = fields[i].access->Get(v);
    if (fields[i].type->IsZero(fv)) continue;
    w->PutUint(static_cast<uint64_t>(static_cast<int64_t>(i) - prev));
    fields[i].type->Encode(fv, w);
    prev = static_cast<int64_t>(i);
  }
  w->PutUint(0);
}

// The callback gets a field's index in the local record, not in the stream's; the plan has matched
// them by name, so the two orders may differ.
bool DecodeRecord(const std::vector<RecordField>& fields, DecodeState* st, const Plan& plan, void* v) {
  return DecodeRecordFields(st, plan, [&](size_t local, const Plan& fp) {
    const RecordField& lf = fields[local];
    return lf.type->Decode(st, fp, lf.access->Get(v));
  });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// Type definitions as read from a stream.

namespace {

// A type as the stream describes it. `elem` serves arrays, slices and maps, `key` maps, `len`
// arrays and `fields` structs, as pairs of name and type id. The ids may point to definitions that
// arrive later, so they are not looked up while reading.
struct WireDef {
  enum class K { kArray, kSlice, kStruct, kMap, kGobEncoder, kBinaryMarshaler, kTextMarshaler };
  K kind = K::kSlice;
  std::string name;
  int64_t elem = 0;
  int64_t key = 0;
  int64_t len = 0;
  std::vector<std::pair<std::string, int64_t>> fields;
};

// What is known about one stream, kept until its value is decoded. Plans point to one another and
// the cache points to them, so they live in a deque, where push_back leaves existing elements in
// place.
struct Wires {
  std::unordered_map<int64_t, WireDef> defs;
  // 0 marks a definition that CheckDefs is still inside of.
  std::unordered_map<int64_t, int> height;  // of checked definitions
  std::deque<Plan> plans;
  std::map<std::pair<const Type*, int64_t>, const Plan*> cache;
};

bool ReadCommon(Reader* r, WireDef* def) {
  return detail::ReadFields(r, 2, [&](size_t f) {
    if (f == 0) return r->GetString(&def->name);
    int64_t id;
    return r->GetInt(&id);  // the definition's own id; the message says it already
  });
}

// wireType: {ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT,
// TextMarshalerT}, exactly one of them set.
bool ReadWireType(Reader* r, WireDef* def) {
  // Counts the kinds found, so that a definition with none and one with several are both refused.
  int set = 0;
  bool ok = detail::ReadFields(r, 7, [&](size_t f) {
    ++set;
    switch (f) {
      case 0:  // arrayType {CommonType, Elem, Len}
        def->kind = WireDef::K::kArray;
        return detail::ReadFields(r, 3, [&](size_t g) {
          if (g == 0) return ReadCommon(r, def);
          return r->GetInt(g == 1 ? &def->elem : &def->len);
        });
      case 1:  // sliceType {CommonType, Elem}
        def->kind = WireDef::K::kSlice;
        return detail::ReadFields(r, 2, [&](size_t g) { return g == 0 ? ReadCommon(r, def) : r->GetInt(&def->elem); });
      case 2:  // structType {CommonType, Field []fieldType{Name, Id}}
        def->kind = WireDef::K::kStruct;
        return detail::ReadFields(r, 2, [&](size_t g) {
          if (g == 0) return ReadCommon(r, def);
          uint64_t count;
          if (!r->GetCount(&count, "field list")) return false;
          def->fields.clear();
          // The count is only the stream's claim, and an entry in memory is larger than its byte
          // in the stream. The bytes left are therefore passed along, and entries are added one by
          // one as they are read.
          def->fields.reserve(ReserveCount<std::pair<std::string, int64_t>>(count, r->MessageLeft()));
          for (uint64_t i = 0; i < count; ++i) {
            def->fields.emplace_back();
            auto& fld = def->fields.back();
            if (!detail::ReadFields(r, 2, [&](size_t h) {
                  return h == 0 ? r->GetString(&fld.first) : r->GetInt(&fld.second);
                })) {
              return false;
            }
          }
          return true;
        });
      case 3:  // mapType {CommonType, Key, Elem}
        def->kind = WireDef::K::kMap;
        return detail::ReadFields(r, 3, [&](size_t g) {
          if (g == 0) return ReadCommon(r, def);
          return r->GetInt(g == 1 ? &def->key : &def->elem);
        });
      default:  // gobEncoderType {CommonType}
        def->kind = f == 4 ? WireDef::K::kGobEncoder
                           : (f == 5 ? WireDef::K::kBinaryMarshaler : WireDef::K::kTextMarshaler);
        return detail::ReadFields(r, 1, [&](size_t) { return ReadCommon(r, def); });
    }
  });
  if (!ok) return false;
  if (set != 1) return r->Fail("gob: malformed type definition");
  return true;
}

// Built-in ids form one unbroken range and need no definition in the stream.
bool IsBuiltin(int64_t id) { return id >= kBoolId && id <= kInterfaceId; }

// Checks that every type reachable from `id` is defined, that no definition
// refers back to itself and that nesting stays within kMaxTypeDepth.
// Returns the height of `id` (1 for a leaf) or -1 after recording an error.
int CheckDefs(Wires* w, Reader* r, int64_t id, int depth) {
  if (IsBuiltin(id)) return 1;
  auto h = w->height.find(id);
  if (h != w->height.end()) {
    // The definition was entered further up and is not finished, so it has been reached from
    // itself.
    if (h->second == 0) {
      r->Fail(Format("gob: type definition cycle through type id %" PRId64, id));
      return -1;
    }
    // A finished definition is not walked again, but it may hang deeper here than where it was
    // first met; depth plus its height gives the level of its lowest part.
    if (depth + h->second > kMaxTypeDepth) {
      r->Fail(Format("gob: type definitions nested deeper than %d levels", kMaxTypeDepth));
      return -1;
    }
    return h->second;
  }
  auto it = w->defs.find(id);
  if (it == w->defs.end()) {
    r->Fail(Format("gob: unknown type id %" PRId64, id));
    return -1;
  }
  // Tested before going down, so a long chain of definitions cannot exhaust the call stack.
  if (depth >= kMaxTypeDepth) {
    r->Fail(Format("gob: type definitions nested deeper than %d levels", kMaxTypeDepth));
    return -1;
  }
  w->height[id] = 0;  // in progress
  const WireDef& def = it->second;
  int best = 0;
  auto visit = [&](int64_t child) {
    int ch = CheckDefs(w, r, child, depth + 1);
    if (ch < 0) return false;
    if (ch > best) best = ch;
    return true;
  };
  switch (def.kind) {
    case WireDef::K::kArray:
      if (def.len < 0) {
        r->Fail("gob: negative array length");
        return -1;
      }
      if (!visit(def.elem)) return -1;
      break;
    case WireDef::K::kSlice:
      if (!visit(def.elem)) return -1;
      break;
    case WireDef::K::kMap:
      if (!visit(def.key) || !visit(def.elem)) return -1;
      break;
    case WireDef::K::kStruct:
      for (const auto& f : def.fields) {
        if (!visit(f.second)) return -1;
      }
      break;
    default:
      break;
  }
  w->height[id] = best + 1;
  return best + 1;
}

// Passes over a value by following the stream's own definitions, since values carry no overall
// length. CheckDefs must have succeeded first: it guarantees that the ids are known and that the
// recursion ends.
bool SkipValue(const Wires& w, Reader* r, int64_t id) {
  uint64_t u, n;
  switch (id) {
    case kBoolId:
    case kIntId:
    case kUintId:
    case kFloatId:
      // Signed integers and floats travel in the same form as unsigned ones, so one read passes
      // any of them.
      return r->GetUint(&u);
    case kBytesId:
    case kStringId:
      return r->GetCount(&n, "text") && r->SkipBytes(n);
    case kComplexId:
      return r->GetUint(&u) && r->GetUint(&u);
    case kInterfaceId:
      if (!r->GetCount(&n, "interface name")) return false;
      if (n == 0) return true;  // a nil interface
      return r->Fail("gob: interface values are not supported");
    default:
      break;
  }
  const WireDef& def = w.defs.at(id);  // CheckDefs saw every reachable id
  switch (def.kind) {
    case WireDef::K::kArray:
      if (!r->GetCount(&n, "array")) return false;
      if (n != static_cast<uint64_t>(def.len)) return r->Fail("gob: length mismatch in ignoreArray");
      for (uint64_t i = 0; i < n; ++i) {
        if (!SkipValue(w, r, def.elem)) return false;
      }
      return true;
    case WireDef::K::kSlice:
      if (!r->GetCount(&n, "list")) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!SkipValue(w, r, def.elem)) return false;
      }
      return true;
    case WireDef::K::kMap:
      if (!r->GetCount(&n, "map")) return false;
      for (uint64_t i = 0; i < n; ++i) {
        if (!SkipValue(w, r, def.key) || !SkipValue(w, r, def.elem)) return false;
      }
      return true;
    case WireDef::K::kStruct:
      return detail::ReadFields(r, def.fields.size(), [&](size_t f) { return SkipValue(w, r, def.fields[f].second); });
    default:
      // Values encoded by their own type are opaque bytes behind a length.
      return r->GetCount(&n, "encoded value") && r->SkipBytes(n);
  }
}

const char* LocalName(Kind k) {
  switch (k) {
    case Kind::kBool: return "boolean";
    case Kind::kInt: return "integer";
    case Kind::kUint: return "unsigned integer";
    case Kind::kFloat: return "float";
    case Kind::kBytes: return "byte list";
    case Kind::kString: return "text";
    case Kind::kTime: return "time";
    case Kind::kList: return "list";
    case Kind::kMap: return "map";
    case Kind::kRecord: return "record";
  }
  return "value";
}

std::string WireName(const Wires& w, int64_t id) {
  // Indexed by the type id itself, so the order must follow the built-in ids; the first entry
  // stands for no type.
  static const char* const kBuiltin[] = {"", "boolean", "integer", "unsigned integer", "float",
                                         "byte list", "text", "complex", "interface"};
  if (IsBuiltin(id)) return kBuiltin[id];
  const WireDef& def = w.defs.at(id);
  switch (def.kind) {
    case WireDef::K::kArray: return "array";
    case WireDef::K::kSlice: return "list";
    case WireDef::K::kMap: return "map";
    case WireDef::K::kStruct: return def.name.empty() ? "record" : "record " + def.name;
    case WireDef::K::kGobEncoder:
    case WireDef::K::kBinaryMarshaler: return def.name.empty() ? "encoded value" : "encoded " + def.name;
    case WireDef::K::kTextMarshaler: return "text-encoded value";
  }
  return "value";
}

// Compiles how wire type `id` is read into `local`, or records a mismatch.
const Plan* Compile(Wires* w, Reader* r, const Type* local, int64_t id, const std::string& where) {
  // Needs a prior CheckDefs for this id. Each recursive step goes down one level in the stream's
  // types, which have no cycles, so it ends even where a local type refers to itself. The cache
  // gives types used in several places a single plan.
  auto key = std::make_pair(local, id);
  auto cached = w->cache.find(key);
  if (cached != w->cache.end()) return cached->second;

  const WireDef* def = nullptr;
  if (!IsBuiltin(id)) def = &w->defs.at(id);
  bool fits = false;
  // Kinds must match exactly: a signed integer is not read into an unsigned one, nor an array into
  // a list.
  switch (local->kind()) {
    case Kind::kBool: fits = id == kBoolId; break;
    case Kind::kInt: fits = id == kIntId; break;
    case Kind::kUint: fits = id == kUintId; break;
    case Kind::kFloat: fits = id == kFloatId; break;
    case Kind::kBytes: fits = id == kBytesId; break;
    case Kind::kString: fits = id == kStringId; break;
    case Kind::kTime:
      // Only the way of encoding is compared, not the type's name; DecodeTime checks the bytes
      // themselves.
      fits = def != nullptr && (def->kind == WireDef::K::kGobEncoder || def->kind == WireDef::K::kBinaryMarshaler);
      break;
    case Kind::kList: fits = def != nullptr && def->kind == WireDef::K::kSlice; break;
    case Kind::kMap: fits = def != nullptr && def->kind == WireDef::K::kMap; break;
    case Kind::kRecord: fits = def != nullptr && def->kind == WireDef::K::kStruct; break;
  }
  if (!fits) {
    r->Fail("gob: type mismatch for " + where + ": the stream has " + WireName(*w, id) + ", " +
            LocalName(local->kind()) + " expected");
    return nullptr;
  }

  Plan plan;
  switch (local->kind()) {
    case Kind::kList:
      plan.elem = Compile(w, r, local->elem(), def->elem, where + " element");
      if (plan.elem == nullptr) return nullptr;
      break;
    case Kind::kMap:
      plan.key = Compile(w, r, local->key(), def->key, where + " key");
      if (plan.key == nullptr) return nullptr;
      plan.elem = Compile(w, r, local->elem(), def->elem, where + " element");
      if (plan.elem == nullptr) return nullptr;
      break;
    case Kind::kRecord: {
      const std::vector<RecordField>& fields = *local->fields();
      const std::string& rec = local->name().empty() ? where : local->name();
      bool matched = false;
      // One entry per field of the stream's record, in the stream's order. wire_id is set even
      // without a local match, because such a value can be passed over only by its type.
      plan.fields.resize(def->fields.size());
      for (size_t i = 0; i < def->fields.size(); ++i) {
        Plan::Field& pf = plan.fields[i];
        pf.wire_id = def->fields[i].second;
        for (size_t j = 0; j < fields.size(); ++j) {
          // With A and C in the stream and A, B and C in the local record, entry 1 gets the local
          // index 2. A local field the stream lacks gets no entry.
          if (fields[j].name != def->fields[i].first) continue;
          pf.local = static_cast<int32_t>(j);
          pf.plan = Compile(w, r, fields[j].type.get(), pf.wire_id, rec + "." + fields[j].name);
          if (pf.plan == nullptr) return nullptr;
          matched = true;
          break;
        }
      }
      // Two records with fields but no name in common are taken for different types. If either has
      // no fields at all, the match is accepted.
      if (!matched && !fields.empty() && !def->fields.empty()) {
        r->Fail("gob: type mismatch: no fields matched compiling decoder for " + rec);
        return nullptr;
      }
      break;
    }
    default:
      break;
  }
  // Stored only once its parts have compiled, so a failure leaves no half-built plan in the cache.
  w->plans.push_back(std::move(plan));
  const Plan* p = &w->plans.back();
  w->cache.emplace(key, p);
  return p;
}

// ---------------------------------------------------------------------------
// Type definitions as written.

int64_t BuiltinId(const Type* t) {
  // 0 means that the type needs a definition of its own; it is never a valid id in a stream.
  switch (t->kind()) {
    case Kind::kBool: return kBoolId;
    case Kind::kInt: return kIntId;
    case Kind::kUint: return kUintId;
    case Kind::kFloat: return kFloatId;
    case Kind::kBytes: return kBytesId;
    case Kind::kString: return kStringId;
    default: return 0;
  }
}

// Ids in the order Go assigns and sends them: a type before the types it
// refers to, depth first, each C++ type once.
struct Registry {
  std::unordered_map<std::type_index, int64_t> ids;
  std::vector<const Type*> order;
  int64_t next = kFirstUserId;

  void Assign(const Type* t) {
    // Types are told apart by their C++ type, so two Type objects for the same one share an id and
    // a definition.
    if (BuiltinId(t) != 0 || ids.count(t->cpp_type()) != 0) return;
    // Entered before its parts, which gives the parent the lower id and stops the recursion at a
    // type that contains itself. For a list of records with a time field, the list gets
    // kFirstUserId, the record the next id and the time the one after.
    ids.emplace(t->cpp_type(), next++);
    order.push_back(t);
    switch (t->kind()) {
      case Kind::kList: Assign(t->elem()); break;
      case Kind::kMap:
        Assign(t->key());
        Assign(t->elem());
        break;
      case Kind::kRecord:
        for (const RecordField& f : *t->fields()) Assign(f.type.get());
        break;
      default: break;
    }
  }
  // `t` must have been reached by Assign; at() throws for an unknown type.
  int64_t Id(const Type* t) const {
    int64_t b = BuiltinId(t);
    return b != 0 ? b : ids.at(t->cpp_type());
  }
};

// CommonType {Name, Id}; an empty name is left out like any empty text.
void PutCommon(Writer* w, const std::string& name, int64_t id) {
  int64_t prev = -1;
  if (!name.empty()) {
    w->PutUint(1);
    w->PutBytes(name.data(), name.size());
    prev = 0;
  }
  // The id is field 1, so the distance is 1 after a name and 2 when the name was left out.
  w->PutUint(static_cast<uint64_t>(1 - prev));
  w->PutInt(id);
  w->PutUint(0);
}

// Writes the layout ReadWireType reads, so the two must change together. Nonzero PutUint calls are
// mostly field distances and each 0 closes a record. The first distance picks the kind, counted
// from -1: 2 selects field 1, the slice.
void PutDefinition(Writer* w, const Registry& reg, const Type* t) {
  int64_t id = reg.Id(t);
  // A negative id marks the message as a definition; DecodeValue tells the two kinds of message
  // apart by the sign.
  w->PutInt(-id);
  switch (t->kind()) {
    case Kind::kList:
      w->PutUint(2);  // SliceT
      w->PutUint(1);
      PutCommon(w, "", id);
      w->PutUint(1);
      w->PutInt(reg.Id(t->elem()));
      w->PutUint(0);
      break;
    case Kind::kMap:
      w->PutUint(4);  // MapT
      w->PutUint(1);
      PutCommon(w, "", id);
      w->PutUint(1);
      w->PutInt(reg.Id(t->key()));
      w->PutUint(1);
      w->PutInt(reg.Id(t->elem()));
      w->PutUint(0);
      break;
    case Kind::kRecord: {
      const std::vector<RecordField>& fields = *t->fields();
      w->PutUint(3);  // StructT
      w->PutUint(1);
      PutCommon(w, t->name(), id);
      // An empty list is left out, as zero fields are in any record.
      if (!fields.empty()) {
        w->PutUint(1);
        w->PutUint(fields.size());
        for (const RecordField& f : fields) {
          int64_t prev = -1;
          if (!f.name.empty()) {
            w->PutUint(1);
            w->PutBytes(f.name.data(), f.name.size());
            prev = 0;
          }
          w->PutUint(static_cast<uint64_t>(1 - prev));
          w->PutInt(reg.Id(f.type.get()));
          w->PutUint(0);
        }
      }
      w->PutUint(0);
      break;
    }
    default:  // time: GobEncoderT
      w->PutUint(5);
      w->PutUint(1);
      PutCommon(w, t->name(), id);
      w->PutUint(0);
      break;
  }
  w->PutUint(0);
}

}  // namespace

// Casts back the Wires that DecodeValue attached before decoding began.
bool DecodeState::Skip(int64_t id) { return SkipValue(*static_cast<const Wires*>(wires), r, id); }

core::Error EncodeValue(const Type* type, const void* value, Sink* sink) {
  SizeState ss;
  bool record = type->kind() == Kind::kRecord;
  // Measured before anything is written, since the length leads the message and a value that
  // cannot be encoded should leave the sink untouched. The extra byte is the 0 that precedes a
  // value other than a record.
  uint64_t body = type->Size(value, &ss) + (record ? 0 : 1);
  if (!ss.err.ok()) return ss.err;

  Registry reg;
  reg.Assign(type);
  Writer w(sink);
  for (const Type* t : reg.order) {
    // A definition is built in memory first because its length has to go out ahead of it.
    std::string def;
    StringSink ds(&def);
    {
      Writer dw(&ds, 256);
      PutDefinition(&dw, reg, t);
      dw.Flush();
    }
    w.PutUint(def.size());
    w.PutRaw(def.data(), def.size());
  }
  int64_t id = reg.Id(type);
  // The length covers the id as well as the body. An id of 65 becomes 130 in zigzag form and takes
  // 2 bytes, so a body of 10 bytes is announced as 12.
  w.PutUint(UintSize(ZigZag(id)) + body);
  w.PutInt(id);
  if (!record) w.PutUint(0);  // the single-value delta
  type->Encode(value, &w);
  return w.Flush();
}

// Reads messages until one holds a value, then stops; whatever follows stays unread in `r`. On
// failure `value` may be partly filled.
core::Error DecodeValue(const Type* type, Reader* r, void* value) {
  Wires wires;
  DecodeState st(r);
  st.wires = &wires;
  for (bool first = true;; first = false) {
    if (!r->NextMessage(first)) return r->error();
    int64_t id;
    if (!r->GetInt(&id)) return r->error();
    if (id < 0) {
      // Ids below kFirstUserId are refused so that a definition cannot stand in for a built-in
      // type.
      if (id < -static_cast<int64_t>(INT32_MAX) || -id < kFirstUserId) {
        r->Fail(Format("gob: invalid type id %" PRId64 " in a definition", -id));
        return r->error();
      }
      if (wires.defs.count(-id) != 0) {
        r->Fail("gob: duplicate type received");
        return r->error();
      }
      WireDef def;
      if (!ReadWireType(r, &def)) return r->error();
      if (r->MessageLeft() != 0) {
        r->Fail("gob: extra data in buffer");
        return r->error();
      }
      wires.defs.emplace(-id, std::move(def));
      continue;
    }
    if (id == 0 || id > INT32_MAX) {
      r->Fail(Format("gob: invalid type id %" PRId64, id));
      return r->error();
    }
    // Checked only now because a definition may name types that arrive in later messages; when the
    // value comes, all it needs must be there.
    if (CheckDefs(&wires, r, id, 0) < 0) return r->error();
    const Plan* plan = Compile(&wires, r, type, id, type->name().empty() ? "value" : type->name());
    if (plan == nullptr) return r->error();
    // A value other than a record has a single 0 byte before it, matching the one EncodeValue
    // writes.
    if (type->kind() != Kind::kRecord) {
      uint64_t delta;
      if (!r->GetUint(&delta)) return r->error();
      if (delta != 0) {
        r->Fail("gob: corrupted data: non-zero delta for singleton");
        return r->error();
      }
    }
    if (!type->Decode(&st, *plan, value)) return r->error();
    if (r->MessageLeft() != 0) {
      r->Fail("gob: extra data after the value");
      return r->error();
    }
    return core::Error();
  }
}

}  // namespace quorix::store::gob
