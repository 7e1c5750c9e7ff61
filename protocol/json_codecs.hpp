#pragma once
// Generic codecs behind protocol/json.hpp; include that header, not this one.
#include "protocol/json.hpp"

namespace tarnwick::protocol::json {

namespace detail {

template <class T>
concept JsonInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char> &&
    !std::is_same_v<T, wchar_t> && !std::is_same_v<T, char8_t> && !std::is_same_v<T, char16_t> &&
    !std::is_same_v<T, char32_t>;

template <class I>
constexpr std::string_view integer_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1:
      return s ? "i8" : "u8";
    case 2:
      return s ? "i16" : "u16";
    case 4:
      return s ? "i32" : "u32";
    default:
      return s ? "i64" : "u64";
  }
}

// Calls f(std::integral_constant<size_t, I>) for I == i; false when i >= N.
template <std::size_t N, class F>
bool visit_index(std::size_t i, F&& f) {
  return [&]<std::size_t... I>(std::index_sequence<I...>) {
    bool r = false;
    (void)((i == I ? (r = f(std::integral_constant<std::size_t, I>{}), true) : false) || ...);
    return r;
  }
  (std::make_index_sequence<N>{});
}

template <class T>
const T& default_record() {
  static const T value{};
  return value;
}

template <class T>
inline constexpr std::size_t field_count = std::tuple_size_v<decltype(schema_of<T>.fields)>;

template <class T>
inline constexpr auto field_keys = std::apply(
    [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
    schema_of<T>.fields);

template <class T>
constexpr std::size_t find_field(std::string_view key) {
  constexpr auto& keys = field_keys<T>;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i] == key) return i;
  }
  return keys.size();
}

template <class T, class M>
void write_field(Writer& w, const T& v, const Field<T, M>& f) {
  const M& m = v.*(f.member);
  if constexpr (is_optional<M>::value) {
    if (f.presence == Presence::omitted && !m) return;
  }
  w.key(f.key);
  Codec<M>::write(w, m);
}

template <class T>
void write_fields(Writer& w, const T& v) {
  std::apply([&](const auto&... f) { (write_field(w, v, f), ...); }, schema_of<T>.fields);
}

template <class T, std::size_t I>
bool read_field(Reader& r, T& out) {
  const auto& f = std::get<I>(schema_of<T>.fields);
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  return Codec<M>::read(r, out.*(f.member));
}

// A field whose key is absent (or whose array element is missing when `in_array`).
template <class T, std::size_t I>
bool apply_missing(Reader& r, T& out, bool in_array) {
  const auto& f = std::get<I>(schema_of<T>.fields);
  using M = typename std::remove_cvref_t<decltype(f)>::Member;
  if (f.presence == Presence::defaulted) {
    out.*(f.member) = f.has_default_fn ? f.make_default() : default_record<T>().*(f.member);
    return true;
  }
  if constexpr (is_optional<M>::value) {
    if (!in_array && f.presence != Presence::required) {
      (out.*(f.member)).reset();
      return true;
    }
  }
  return r.missing_field(f.key);
}

// Turns the reader's strict forms on for a strict schema's value and back when it is read.
class StrictScope {
 public:
  StrictScope(Reader& r, bool strict) : r_(r), was_(r.strict_forms()) {
    if (strict) r_.set_strict_forms(true);
  }
  ~StrictScope() { r_.set_strict_forms(was_); }
  StrictScope(const StrictScope&) = delete;
  StrictScope& operator=(const StrictScope&) = delete;

 private:
  Reader& r_;
  bool was_;
};

template <class T>
bool read_record_object(Reader& r, T& out, const Expected& e) {
  constexpr std::size_t n = field_count<T>;
  if (!r.begin_object(e)) return false;
  std::bitset<n + 1> seen;
  for (;;) {
    std::string_view key;
    bool has = false;
    if (!r.next_key(key, has)) return false;
    if (!has) break;
    std::size_t idx = find_field<T>(key);
    if (idx == n) {
      if (!r.colon() || !r.skip_value()) return false;
      continue;
    }
    if (seen[idx]) {
      r.duplicate_field(key);
      r.fix_position('}');
      return false;
    }
    seen[idx] = true;
    if (!r.colon()) return false;
    if (!visit_index<n>(idx, [&](auto I) { return read_field<T, I()>(r, out); })) {
      r.fix_position('}');
      return false;
    }
  }
  if (!r.end_object()) return false;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    return ((seen[I] || apply_missing<T, I>(r, out, false)) && ...);
  }
  (std::make_index_sequence<n>{});
  if (!ok) r.fix_position();
  return ok;
}

// The remaining elements of an open array as the record's fields in order, then the array's end.
template <class T>
bool read_record_elements(Reader& r, T& out, Expected e) {
  constexpr std::size_t n = field_count<T>;
  e.elements = n;
  bool ok = [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](auto idx) {
      constexpr std::size_t i = std::remove_cvref_t<decltype(idx)>::value;
      bool has = false;
      if (!r.next_element(has)) return false;
      if (has) {
        if (read_field<T, i>(r, out)) return true;
        r.fix_position(']');
        return false;
      }
      const auto& f = std::get<i>(schema_of<T>.fields);
      if (f.presence == Presence::defaulted) return apply_missing<T, i>(r, out, true);
      // A value left out of the object form may also be left off the end of the array form.
      if (f.presence == Presence::omitted) return apply_missing<T, i>(r, out, false);
      r.invalid_length(i, e);
      r.fix_position(']');
      return false;
    };
    return (one(std::integral_constant<std::size_t, I>{}) && ...);
  }
  (std::make_index_sequence<n>{});
  return ok && r.end_array();
}

template <class T>
bool read_record(Reader& r, T& out, const Expected& e, bool allow_array) {
  int c = r.peek();
  if (c == '{') return read_record_object(r, out, e);
  if (c == '[' && allow_array && !r.strict_forms()) {
    return r.begin_array(e) && read_record_elements(r, out, e);
  }
  return r.invalid_type(e);
}

template <class... Ts>
std::variant<Ts...>& as_variant(std::variant<Ts...>& v) {
  return v;
}
template <class... Ts>
const std::variant<Ts...>& as_variant(const std::variant<Ts...>& v) {
  return v;
}
template <class U>
using variant_of = std::remove_cvref_t<decltype(as_variant(std::declval<U&>()))>;

template <class A, class V>
struct variant_index;
template <class A, class... Ts>
struct variant_index<A, std::variant<Ts...>> {
  static constexpr std::size_t value = [] {
    constexpr bool same[] = {std::is_same_v<A, Ts>...};
    for (std::size_t i = 0; i < sizeof...(Ts); ++i) {
      if (same[i]) return i;
    }
    return sizeof...(Ts);
  }();
  static_assert(value < sizeof...(Ts), "union alternative is not a type of the variant");
};

template <class U>
inline constexpr std::size_t alt_count = std::tuple_size_v<decltype(schema_of<U>.alts)>;

template <class U>
void write_union(Writer& w, const U& u) {
  constexpr auto& s = schema_of<U>;
  using V = variant_of<U>;
  const V& var = as_variant(u);
  w.begin_object();
  visit_index<alt_count<U>>(var.index(), [&](auto vi) {
    // The alternative of the schema whose type sits at this index of the variant.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
      auto one = [&](auto ai) {
        constexpr const auto& a = std::get<std::remove_cvref_t<decltype(ai)>::value>(s.alts);
        using A = typename std::remove_cvref_t<decltype(a)>::Type;
        if constexpr (variant_index<A, V>::value != std::remove_cvref_t<decltype(vi)>::value) {
          return false;
        } else {
          w.key(s.tag);
          w.string(a.name);
          if constexpr (a.kind != AltKind::unit) {
            const A& value = *std::get_if<variant_index<A, V>::value>(&var);
            if constexpr (s.kind == SchemaKind::adjacent) {
              w.key(s.content);
              Codec<A>::write(w, value);
            } else {
              write_fields(w, value);
            }
          }
          return true;
        }
      };
      return (one(std::integral_constant<std::size_t, I>{}) || ...);
    }
    (std::make_index_sequence<alt_count<U>>{});
  });
  w.end_object();
}

// Reads the data of alternative `idx` (adjacent content, or an internal variant's object).
template <class U>
bool read_alt(Reader& r, U& out, std::size_t idx) {
  constexpr auto& s = schema_of<U>;
  using V = variant_of<U>;
  return visit_index<alt_count<U>>(idx, [&](auto I) {
    constexpr const auto& a = std::get<std::remove_cvref_t<decltype(I)>::value>(s.alts);
    using A = typename std::remove_cvref_t<decltype(a)>::Type;
    A& value = as_variant(out).template emplace<variant_index<A, V>::value>();
    if constexpr (a.kind == AltKind::unit) {
      (void)value;
      return r.read_null(Expected{"unit variant ", s.type_name, a.name});
    } else if constexpr (a.kind == AltKind::newtype) {
      return Codec<A>::read(r, value);
    } else {
      static_assert(schema_of<A>.kind == SchemaKind::record, "fields alternatives are records");
      return read_record(r, value, Expected{"struct variant ", s.type_name, a.name},
                         s.kind == SchemaKind::internal);
    }
  });
}

template <class U>
bool emplace_unit(U& out, std::size_t idx) {
  constexpr auto& s = schema_of<U>;
  using V = variant_of<U>;
  return visit_index<alt_count<U>>(idx, [&](auto I) {
    using A = typename std::remove_cvref_t<decltype(std::get<I()>(s.alts))>::Type;
    as_variant(out).template emplace<variant_index<A, V>::value>();
    return true;
  });
}

template <class U>
AltKind alt_kind(std::size_t idx) {
  AltKind k = AltKind::unit;
  visit_index<alt_count<U>>(idx, [&](auto I) {
    k = std::get<I()>(schema_of<U>.alts).kind;
    return true;
  });
  return k;
}

template <class U>
bool read_adjacent(Reader& r, U& out) {
  constexpr auto& s = schema_of<U>;
  const Expected e{"adjacently tagged enum ", s.type_name};
  std::size_t idx = 0;
  int c = r.peek();
  if (c == '[' && !r.strict_forms()) {
    if (!r.begin_array(e)) return false;
    bool has = false;
    if (!r.next_element(has)) return false;
    if (!has) return r.invalid_length(0, e), r.fix_position(']'), false;
    if (!r.read_variant(s.names, idx)) return r.fix_position(']'), false;
    if (!r.next_element(has)) return false;
    if (!has) return r.invalid_length(1, e), r.fix_position(']'), false;
    if (!read_alt(r, out, idx)) return r.fix_position(']'), false;
    return r.end_array();
  }
  if (c != '{') return r.invalid_type(e);
  if (!r.begin_object(e)) return false;
  enum class Key { none, tag, content };
  auto next = [&](Key& k) {
    for (;;) {
      std::string_view key;
      bool has = false;
      if (!r.next_key(key, has)) return false;
      if (!has) {
        k = Key::none;
        return true;
      }
      if (key == s.tag || key == s.content) {
        k = key == s.tag ? Key::tag : Key::content;
        return true;
      }
      if (!r.colon() || !r.skip_value()) return false;
    }
  };
  auto fail = [&] {
    r.fix_position('}');
    return false;
  };
  auto missing = [&](std::string_view name) {
    if (r.end_object()) r.missing_field(name);
    r.fix_position();
    return false;
  };
  Key k = Key::none;
  if (!next(k)) return fail();
  if (k == Key::none) return missing(s.tag);
  if (k == Key::tag) {
    if (!r.colon() || !r.read_variant(s.names, idx) || !next(k)) return fail();
    if (k == Key::tag) return r.duplicate_field(s.tag), fail();
    if (k == Key::none) {
      if (alt_kind<U>(idx) != AltKind::unit) return missing(s.content);
      emplace_unit(out, idx);
      return r.end_object();
    }
    if (!r.colon() || !read_alt(r, out, idx)) return fail();
  } else {
    // Content before the tag: keep its place and read it once the tag is known.
    if (!r.colon()) return fail();
    r.peek();  // to the value's first byte
    const std::size_t content_at = r.offset();
    if (!(s.keeps_content ? r.keep_value() : r.skip_value()) || !next(k)) return fail();
    if (k == Key::content) return r.duplicate_field(s.content), fail();
    if (k == Key::none) return missing(s.tag);
    if (!r.colon() || !r.read_variant(s.names, idx)) return fail();
    const std::size_t resume = r.offset();
    const bool was_buffered = r.buffered();
    const bool was_kept = r.kept_content();
    r.seek(content_at);
    r.set_buffered(true);
    r.set_kept_content(s.keeps_content);
    bool ok = read_alt(r, out, idx);
    r.set_kept_content(was_kept);
    r.set_buffered(was_buffered);
    r.seek(resume);
    if (!ok) return fail();
  }
  if (!next(k)) return fail();
  if (k == Key::tag) return r.duplicate_field(s.tag), fail();
  if (k == Key::content) return r.duplicate_field(s.content), fail();
  return r.end_object();
}

template <class U>
bool read_internal(Reader& r, U& out) {
  constexpr auto& s = schema_of<U>;
  const Expected e{"internally tagged enum ", s.type_name};
  std::size_t idx = 0;
  int c = r.peek();
  if (c == '[' && !r.strict_forms()) {
    if (!r.begin_array(e)) return false;
    bool has = false;
    if (!r.next_element(has)) return false;
    if (!has) {
      r.missing_field(s.tag);
      r.fix_position(']');
      return false;
    }
    if (!r.read_variant_string(s.names, idx)) {
      r.fix_position(']');
      return false;
    }
    const bool was_buffered = r.buffered();
    r.set_buffered(true);
    bool ok = visit_index<alt_count<U>>(idx, [&](auto I) {
      constexpr const auto& a = std::get<std::remove_cvref_t<decltype(I)>::value>(s.alts);
      using A = typename std::remove_cvref_t<decltype(a)>::Type;
      A& value = as_variant(out).template emplace<variant_index<A, variant_of<U>>::value>();
      if constexpr (a.kind == AltKind::fields) {
        return read_record_elements(r, value, Expected{"struct variant ", s.type_name, a.name});
      }
      (void)value;
      for (;;) {  // a unit variant ignores whatever follows its tag
        bool more = false;
        if (!r.next_element(more)) return false;
        if (!more) return r.end_array();
        if (!r.skip_value()) return false;
      }
    });
    r.set_buffered(was_buffered);
    return ok;
  }
  if (c != '{') return r.invalid_type(e);
  const std::size_t start = r.offset();
  if (!r.begin_object(e)) return false;
  bool found = false;
  for (;;) {
    std::string_view key;
    bool has = false;
    if (!r.next_key(key, has)) return false;
    if (!has) break;
    if (key == s.tag) {
      if (found) {
        r.duplicate_field(s.tag);
        r.fix_position('}');
        return false;
      }
      if (!r.colon() || !r.read_variant_string(s.names, idx)) {
        r.fix_position('}');
        return false;
      }
      found = true;
    } else if (!r.colon() || !r.skip_value()) {
      return false;
    }
  }
  if (!r.end_object()) return false;
  if (!found) {
    r.missing_field(s.tag);
    r.fix_position();
    return false;
  }
  if (alt_kind<U>(idx) == AltKind::unit) return emplace_unit(out, idx);
  // The variant's fields are read from the whole object again, as buffered content: their
  // errors are placed by the enclosing value.
  const std::size_t end = r.offset();
  const bool was_buffered = r.buffered();
  r.seek(start);
  r.set_buffered(true);
  bool ok = read_alt(r, out, idx);
  r.set_buffered(was_buffered);
  r.seek(end);
  return ok;
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Scalars

template <>
struct Codec<bool> {
  static void write(Writer& w, bool v) { w.boolean(v); }
  static bool read(Reader& r, bool& out) { return r.read_bool(out); }
};

template <detail::JsonInteger I>
struct Codec<I> {
  static void write(Writer& w, I v) {
    if constexpr (std::is_signed_v<I>) {
      w.i64(v);
    } else {
      w.u64(v);
    }
  }
  static bool read(Reader& r, I& out) {
    if constexpr (std::is_signed_v<I>) {
      std::int64_t v = 0;
      if (!r.read_i64(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                      detail::integer_name<I>())) {
        return false;
      }
      out = static_cast<I>(v);
    } else {
      std::uint64_t v = 0;
      if (!r.read_u64(v, std::numeric_limits<I>::max(), detail::integer_name<I>())) return false;
      out = static_cast<I>(v);
    }
    return true;
  }
};

template <>
struct Codec<double> {
  static void write(Writer& w, double v) { w.f64(v); }
  static bool read(Reader& r, double& out) { return r.read_f64(out, "f64"); }
};

template <>
struct Codec<float> {
  static void write(Writer& w, float v) { w.f32(v); }
  static bool read(Reader& r, float& out) {
    double d = 0;
    if (!r.read_f64(d, "f32")) return false;
    out = static_cast<float>(d);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static void write(Writer& w, const std::string& v) { w.string(v); }
  static bool read(Reader& r, std::string& out) {
    std::string_view s;
    if (!r.read_str(s, Expected{"a string"})) return false;
    out.assign(s);
    return true;
  }
};

template <>
struct Codec<base::Uuid> {
  static void write(Writer& w, const base::Uuid& v) { w.string(v.to_string()); }
  static bool read(Reader& r, base::Uuid& out);
};

template <>
struct Codec<base::UtcTime> {
  static void write(Writer& w, const base::UtcTime& v);
  static bool read(Reader& r, base::UtcTime& out);
};

template <>
struct Codec<RawJson> {
  static void write(Writer& w, const RawJson& v) { w.raw(v.text); }
  static bool read(Reader& r, RawJson& out) {
    std::string_view s;
    if (!r.raw_value(s)) return false;
    out.text.assign(s);
    return true;
  }
};

namespace detail {
void write_hex(Writer& w, const std::uint8_t* data, std::size_t n);
bool read_hex(Reader& r, std::uint8_t* data, std::size_t n);
}  // namespace detail

// Fixed-size byte values travel as lower-case hex text (read in either case).
template <std::size_t N>
struct Codec<std::array<std::uint8_t, N>> {
  static void write(Writer& w, const std::array<std::uint8_t, N>& v) {
    detail::write_hex(w, v.data(), N);
  }
  static bool read(Reader& r, std::array<std::uint8_t, N>& out) {
    return detail::read_hex(r, out.data(), N);
  }
};

// ---------------------------------------------------------------------------------------------
// Containers

template <class T>
struct Codec<std::optional<T>> {
  static void write(Writer& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
  static bool read(Reader& r, std::optional<T>& out) {
    bool was_null = false;
    if (!r.consume_null_if_present(was_null)) return false;
    if (was_null) {
      out.reset();
      return true;
    }
    if (!out) out.emplace();
    return Codec<T>::read(r, *out);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static_assert(!std::is_same_v<T, bool>, "std::vector<bool> is not supported");
  static void write(Writer& w, const std::vector<T>& v) {
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      w.byte_array(v);  // terminal output and file data: one pass
    } else {
      w.begin_array();
      for (const auto& e : v) Codec<T>::write(w, e);
      w.end_array();
    }
  }
  static bool read(Reader& r, std::vector<T>& out) {
    out.clear();
    if (!r.begin_array(Expected{"a sequence"})) return false;
    // Bytes in one pass where the text is plain; otherwise element by element, with its errors.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      if (r.take_byte_elements(out)) return r.end_array();
    }
    for (;;) {
      bool has = false;
      if (!r.next_element(has)) return false;
      if (!has) break;
      out.emplace_back();
      if (!Codec<T>::read(r, out.back())) {
        r.fix_position(']');
        return false;
      }
    }
    return r.end_array();
  }
};

// A JSON object with arbitrary string keys, written in key order. A key given twice is refused
// as for records.
template <class T>
struct Codec<std::map<std::string, T>> {
  static void write(Writer& w, const std::map<std::string, T>& v) {
    w.begin_object();
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
  static bool read(Reader& r, std::map<std::string, T>& out) {
    out.clear();
    if (!r.begin_object(Expected{"a map"})) return false;
    for (;;) {
      std::string_view key;
      bool has = false;
      if (!r.next_key(key, has)) return false;
      if (!has) break;
      std::string k(key);
      if (out.contains(k)) {
        r.duplicate_field(k);
        r.fix_position('}');
        return false;
      }
      if (!r.colon()) return false;
      T value{};
      if (!Codec<T>::read(r, value)) {
        r.fix_position('}');
        return false;
      }
      out.emplace(std::move(k), std::move(value));
    }
    return r.end_object();
  }
};

// ---------------------------------------------------------------------------------------------
// Types with a schema

template <HasSchema T>
requires(schema_of<T>.kind == SchemaKind::record) struct Codec<T> {
  static void write(Writer& w, const T& v) {
    w.begin_object();
    detail::write_fields(w, v);
    w.end_object();
  }
  static bool read(Reader& r, T& out) {
    detail::StrictScope strict(r, schema_of<T>.strict_forms);
    return detail::read_record(r, out, Expected{"struct ", schema_of<T>.type_name}, true);
  }
};

template <HasSchema T>
requires(schema_of<T>.kind == SchemaKind::transparent) struct Codec<T> {
  using M = std::remove_cvref_t<decltype(std::declval<T&>().*(schema_of<T>.member))>;
  static void write(Writer& w, const T& v) { Codec<M>::write(w, v.*(schema_of<T>.member)); }
  static bool read(Reader& r, T& out) { return Codec<M>::read(r, out.*(schema_of<T>.member)); }
};

template <HasSchema E>
requires(schema_of<E>.kind == SchemaKind::enumeration) struct Codec<E> {
  static void write(Writer& w, E v) { w.string(enum_name(v)); }
  static bool read(Reader& r, E& out) {
    std::size_t i = 0;
    detail::StrictScope strict(r, schema_of<E>.strict_forms);
    if (!r.read_variant(schema_of<E>.names, i)) return false;
    out = schema_of<E>.values[i];
    return true;
  }
};

template <HasSchema U>
requires(schema_of<U>.kind == SchemaKind::adjacent ||
         schema_of<U>.kind == SchemaKind::internal) struct Codec<U> {
  static void write(Writer& w, const U& v) { detail::write_union(w, v); }
  static bool read(Reader& r, U& out) {
    detail::StrictScope strict(r, schema_of<U>.strict_forms);
    if constexpr (schema_of<U>.kind == SchemaKind::adjacent) {
      return detail::read_adjacent(r, out);
    } else {
      return detail::read_internal(r, out);
    }
  }
};

}  // namespace tarnwick::protocol::json
