// Compact and pretty JSON writers that stream a record straight into a sink.
//
//   std::string line = to_json_string(sig);           // canonical bytes: hashed and measured
//   append_json(buffer, sig);                          // std::string or Bytes
//   if (auto r = write_json(bounded_buffer, sig); !r)  // the sink's IoError, unchanged
//   std::string text = to_json_pretty(report);        // two blanks per level
//
// Compact: no whitespace; keys in declared order; every field written (absent optionals
// as null). Strings escape `"`, `\`, \b \t \n \f \r and other bytes below 0x20 as \u00xx;
// everything else, "/" and non-ASCII included, is copied unchanged. No trailing newline.
// Nothing is built in between: the only allocations are the sink's own.
//
// Ascending: the same writer with the keys of every object in ascending byte order, as a
// generic value (to_json_value) keeps them; for texts that are valid UTF-8 its bytes are
// those of to_json_value(v).dump(), without the tree of values in between.
#pragma once

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "types/bytes.h"
#include "types/io.h"
#include "types/record.h"

namespace quintaros::types {

enum class KeyOrder { Declared, Ascending };

// The fields' indices with their names in ascending byte order.
template <class D>
constexpr std::array<size_t, D::size> ascending_field_order(const D& d) {
  const auto names = field_names(d);
  std::array<size_t, D::size> order{};
  for (size_t i = 0; i < D::size; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return names[a] < names[b]; });
  return order;
}

template <class Sink, bool Pretty, KeyOrder Keys = KeyOrder::Declared>
class JsonWriter {
 public:
  explicit JsonWriter(Sink& sink) : sink_(sink) {}
  JsonWriter(const JsonWriter&) = delete;
  JsonWriter& operator=(const JsonWriter&) = delete;
  ~JsonWriter() = default;

  // The first failure of the sink; later writes are dropped.
  const std::optional<IoError>& error() const { return error_; }

  // Pieces go out through a small stack buffer so that a sink sees few, larger writes.
  // A refused piece fails the record whatever its size, as with unbuffered writes.
  IoResult finish() {
    flush();
    if (error_) return std::unexpected(*error_);
    return {};
  }

  template <class U>
  void write_uint(U v) {
    char* p = reserve(20);
    len_ += static_cast<size_t>(std::to_chars(p, p + 20, static_cast<uint64_t>(v)).ptr - p);
  }
  void write_bool(bool v) { put(v ? std::string_view("true") : std::string_view("false")); }
  void write_string(std::string_view s) {
    static constexpr char kHex[] = "0123456789abcdef";
    put('"');
    size_t run = 0;
    for (size_t i = 0; i < s.size(); ++i) {
      unsigned char c = static_cast<unsigned char>(s[i]);
      if (c >= 0x20 && c != '"' && c != '\\') continue;
      put(s.substr(run, i - run));
      run = i + 1;
      switch (c) {
        case '"': put("\\\""); break;
        case '\\': put("\\\\"); break;
        case '\b': put("\\b"); break;
        case '\t': put("\\t"); break;
        case '\n': put("\\n"); break;
        case '\f': put("\\f"); break;
        case '\r': put("\\r"); break;
        default: {
          char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
          put(std::string_view(esc, 6));
        }
      }
    }
    put(s.substr(run));
    put('"');
  }
  void write_byte_array(std::span<const uint8_t> b) { numbers(b); }
  void write_byte_list(std::span<const uint8_t> b) { numbers(b); }

  template <class T>
  void write_vector(const std::vector<T>& v) {
    open('[');
    for (size_t i = 0; i < v.size(); ++i) {
      element(i == 0);
      Codec<T>::write(*this, v[i]);
    }
    close(']', !v.empty());
  }
  template <class T>
  void write_map(const std::map<std::string, T>& m) {
    open('{');
    bool first = true;
    for (const auto& [k, v] : m) {
      element(first);
      first = false;
      key(k);
      Codec<T>::write(*this, v);
    }
    close('}', !m.empty());
  }
  template <class T>
  void write_optional(const std::optional<T>& v) {
    if (v) Codec<T>::write(*this, *v);
    else put("null");
  }
  template <class T, class D>
  void write_record(const T& v, const D& d) {
    open('{');
    bool first = true;
    each_field<T>(d, [&](const auto& f) {
      if (f.omitted(v)) return;
      element(first);
      first = false;
      key(f.name);
      Codec<typename std::decay_t<decltype(f)>::Member>::write(*this, v.*f.member);
    });
    close('}', !first);
  }
  void write_unit_variant(const EnumNames& n, size_t index) { write_string(n.names[index]); }
  template <class T>
  void write_variant(const EnumNames& n, size_t index, const T& payload) {
    open('{');
    element(true);
    key(n.names[index]);
    Codec<T>::write(*this, payload);
    close('}', true);
  }
  // The tag first, then the payload record's fields in declared order; in ascending
  // order the tag takes its place among them.
  template <class T>
  void write_tagged_variant(const EnumNames& n, std::string_view tag, size_t index, const T& payload) {
    open('{');
    bool first = true;
    bool tag_written = false;
    const auto write_tag = [&] {
      element(first);
      first = false;
      tag_written = true;
      key(tag);
      write_string(n.names[index]);
    };
    if constexpr (Keys == KeyOrder::Declared) write_tag();
    if constexpr (!is_unit_variant_v<T>) {
      each_field<T>(kDescription<T>, [&](const auto& f) {
        if (!tag_written && tag < f.name) write_tag();
        element(first);
        first = false;
        key(f.name);
        Codec<typename std::decay_t<decltype(f)>::Member>::write(*this, payload.*f.member);
      });
    }
    if (!tag_written) write_tag();
    close('}', true);
  }

 private:
  static constexpr size_t kBuf = 512;

  // f(field) for each field of the record T, in the writer's key order.
  template <class T, class D, class F>
  static void each_field(const D& d, F&& f) {
    if constexpr (Keys == KeyOrder::Declared) {
      for_each_field(d, [&](const auto& field, size_t) { f(field); });
    } else {
      static constexpr auto kOrder = ascending_field_order(kDescription<T>);
      [&]<size_t... K>(std::index_sequence<K...>) {
        (f(std::get<kOrder[K]>(d.fields)), ...);
      }(std::make_index_sequence<D::size>{});
    }
  }

  void flush() {
    if (len_ == 0) return;
    if (!error_) {
      auto r = sink_.write(ByteSpan(reinterpret_cast<const uint8_t*>(buf_), len_));
      if (!r) error_ = r.error();
    }
    len_ = 0;
  }
  char* reserve(size_t n) {
    if (len_ + n > kBuf) flush();
    return buf_ + len_;
  }
  void put(char c) { *reserve(1) = c, ++len_; }
  void put(std::string_view s) {
    if (s.size() > kBuf / 2) {
      flush();
      if (!error_) {
        auto r = sink_.write(as_bytes(s));
        if (!r) error_ = r.error();
      }
      return;
    }
    std::memcpy(reserve(s.size()), s.data(), s.size());
    len_ += s.size();
  }
  void newline_indent() {
    put('\n');
    for (int i = 0; i < depth_; ++i) put("  ");
  }
  void open(char c) {
    put(c);
    ++depth_;
  }
  void element(bool first) {
    if (!first) put(',');
    if constexpr (Pretty) newline_indent();
  }
  void close(char c, bool had_elements) {
    --depth_;
    if constexpr (Pretty) {
      if (had_elements) newline_indent();
    }
    put(c);
  }
  void key(std::string_view k) {
    write_string(k);
    if constexpr (Pretty) put(": ");
    else put(':');
  }
  // Each byte value's digits with a comma after them, copied four bytes at a time.
  struct ByteText {
    char text[4];
    uint8_t len;
  };
  static constexpr std::array<ByteText, 256> byte_texts() {
    std::array<ByteText, 256> t{};
    for (unsigned v = 0; v < 256; ++v) {
      ByteText& e = t[v];
      if (v >= 100) e.text[e.len++] = static_cast<char>('0' + v / 100);
      if (v >= 10) e.text[e.len++] = static_cast<char>('0' + v / 10 % 10);
      e.text[e.len++] = static_cast<char>('0' + v % 10);
      e.text[e.len++] = ',';
    }
    return t;
  }

  void numbers(std::span<const uint8_t> b) {
    open('[');
    if constexpr (Pretty) {
      for (size_t i = 0; i < b.size(); ++i) {
        element(i == 0);
        write_uint(b[i]);
      }
    } else {
      static constexpr auto kTexts = byte_texts();
      constexpr size_t kRun = kBuf / 4 - 1;
      for (size_t i = 0; i < b.size();) {
        const size_t n = std::min(b.size() - i, kRun);
        char* const start = reserve(4 * n);
        char* p = start;
        for (size_t k = 0; k < n; ++k) {
          const ByteText& t = kTexts[b[i + k]];
          std::memcpy(p, t.text, 4);
          p += t.len;
        }
        len_ += static_cast<size_t>(p - start);
        i += n;
      }
      if (!b.empty()) --len_;  // the last comma, still in the buffer
    }
    close(']', !b.empty());
  }

  Sink& sink_;
  std::optional<IoError> error_;
  int depth_ = 0;
  size_t len_ = 0;
  char buf_[kBuf];
};

// Any sink with write(ByteSpan) -> IoResult (BoundedBuffer, BufferedFile, ...).
template <class T, class Sink>
IoResult write_json(Sink& sink, const T& v) {
  JsonWriter<Sink, false> w(sink);
  Codec<T>::write(w, v);
  return w.finish();
}

template <class T, class Sink>
IoResult write_json_pretty(Sink& sink, const T& v) {
  JsonWriter<Sink, true> w(sink);
  Codec<T>::write(w, v);
  return w.finish();
}

template <class T>
void append_json(std::string& out, const T& v) {
  StringSink s(out);
  (void)write_json(s, v);  // a string sink cannot fail
}

template <class T>
void append_json(Bytes& out, const T& v) {
  BytesSink s(out);
  (void)write_json(s, v);
}

template <class T>
std::string to_json_string(const T& v) {
  std::string out;
  append_json(out, v);
  return out;
}

// Keys in ascending byte order at every level (see the top).
template <class T>
void append_json_ascending(std::string& out, const T& v) {
  StringSink s(out);
  JsonWriter<StringSink, false, KeyOrder::Ascending> w(s);
  Codec<T>::write(w, v);
  (void)w.finish();
}

template <class T>
std::string to_json_ascending(const T& v) {
  std::string out;
  append_json_ascending(out, v);
  return out;
}

template <class T>
std::string to_json_pretty(const T& v) {
  std::string out;
  StringSink s(out);
  (void)write_json_pretty(s, v);
  return out;
}

}  // namespace quintaros::types
