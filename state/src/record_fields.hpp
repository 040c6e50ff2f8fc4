// One table per JSON record: each field's name, its presence rule and how it
// is read and written, shared by the record's reader and writer, so that a
// field is declared in one line.
//
//     constexpr FieldRule<Point> kPoint[] = {
//         field<&Point::version>("version"),
//         field<&Point::lat>("lat", json::Presence::Required),
//         field<&Point::owner, Emit::IfPresent>("owner"),
//         nested<&Point::steering, read_steering, write_steering>("steering"),
//     };
//     constexpr auto kPointFields = field_specs(kPoint);
//     constexpr json::RecordSpec kPointSpec{"Point", kPointFields};
//
//     read_fields(in, kPointSpec, kPoint, point);   // inside a record reader
//     write_fields(out, kPoint, point);             // between begin_object and end_object
//
// The writer emits the fields in table order, which is also their order in the
// files. A field whose writing depends on more than itself gets `write_never`
// and is written by hand.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "veltrani/json/json.hpp"

namespace veltrani::state {

// When the writer emits a field.
enum class Emit : std::uint8_t {
    Always,      // optionals as null when absent
    IfPresent,   // optionals left out when absent
    IfNotEmpty,  // texts left out when empty
    IfTrue,      // flags written only when set
    Never,       // the record's writer writes it by hand
};

template <class R>
struct FieldRule {
    std::string_view name;
    json::Presence presence = json::Presence::Defaulted;
    json::Status (*read)(json::Reader&, R&) = nullptr;
    void (*write)(json::Writer&, std::string_view, const R&) = nullptr;  // none: not written from the table
};

namespace detail {

template <auto Member>
struct MemberOf;
template <class R, class T, T R::*Member>
struct MemberOf<Member> {
    using Record = R;
    using Type = T;
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};

}  // namespace detail

// A member that the reader and writer of the json library know.
template <auto Member, Emit E = Emit::Always>
constexpr FieldRule<typename detail::MemberOf<Member>::Record> field(
    std::string_view name, json::Presence presence = json::Presence::Defaulted) {
    using R = typename detail::MemberOf<Member>::Record;
    using T = typename detail::MemberOf<Member>::Type;
    FieldRule<R> rule{name, presence, [](json::Reader& v, R& r) -> json::Status { return v.read(r.*Member); },
                      nullptr};
    if constexpr (E == Emit::Always) {
        rule.write = [](json::Writer& w, std::string_view n, const R& r) { w.field(n, r.*Member); };
    } else if constexpr (E == Emit::IfPresent) {
        static_assert(detail::IsOptional<T>::value, "IfPresent needs a std::optional member");
        rule.write = [](json::Writer& w, std::string_view n, const R& r) { w.field_if_present(n, r.*Member); };
    } else if constexpr (E == Emit::IfNotEmpty) {
        rule.write = [](json::Writer& w, std::string_view n, const R& r) {
            if (!(r.*Member).empty()) w.field(n, r.*Member);
        };
    } else if constexpr (E == Emit::IfTrue) {
        static_assert(std::is_same_v<T, bool>, "IfTrue needs a bool member");
        rule.write = [](json::Writer& w, std::string_view n, const R& r) {
            if (r.*Member) w.field(n, true);
        };
    }
    return rule;
}

// A nested record (T), an optional one (std::optional<T>: null reads as none;
// written only when present, or as null when absent with Emit::Always) or a
// list of them (std::vector<T>), with the nested record's own reader and writer.
template <auto Member, auto ReadOne, auto WriteOne, Emit E = Emit::IfPresent>
constexpr FieldRule<typename detail::MemberOf<Member>::Record> nested(
    std::string_view name, json::Presence presence = json::Presence::Defaulted) {
    using R = typename detail::MemberOf<Member>::Record;
    using T = typename detail::MemberOf<Member>::Type;
    FieldRule<R> rule{name, presence, nullptr, nullptr};
    if constexpr (detail::IsOptional<T>::value) {
        rule.read = [](json::Reader& v, R& r) -> json::Status { return v.read_nullable(r.*Member, ReadOne); };
        if constexpr (E == Emit::Always) {
            rule.write = [](json::Writer& w, std::string_view n, const R& r) {
                w.key(n);
                if (r.*Member) WriteOne(w, *(r.*Member));
                else w.null();
            };
        } else if constexpr (E == Emit::IfPresent) {
            rule.write = [](json::Writer& w, std::string_view n, const R& r) {
                if (r.*Member) w.field_with(n, [&](json::Writer& out) { WriteOne(out, *(r.*Member)); });
            };
        }
    } else if constexpr (detail::IsVector<T>::value) {
        rule.read = [](json::Reader& v, R& r) -> json::Status { return v.read_list(r.*Member, ReadOne); };
        if constexpr (E != Emit::Never) {
            rule.write = [](json::Writer& w, std::string_view n, const R& r) { w.list_field(n, r.*Member, WriteOne); };
        }
    } else {
        rule.read = [](json::Reader& v, R& r) -> json::Status { return ReadOne(v, r.*Member); };
        if constexpr (E != Emit::Never) {
            rule.write = [](json::Writer& w, std::string_view n, const R& r) {
                w.field_with(n, [&](json::Writer& out) { WriteOne(out, r.*Member); });
            };
        }
    }
    return rule;
}

// The names and presence rules of a table, for its json::RecordSpec.
template <class R, std::size_t N>
constexpr std::array<json::Field, N> field_specs(const FieldRule<R> (&rules)[N]) {
    std::array<json::Field, N> out{};
    for (std::size_t i = 0; i < N; ++i) out[i] = json::Field{rules[i].name, rules[i].presence};
    return out;
}

// Reads a record of the table into `r` (which holds the defaults).
template <class R, std::size_t N>
json::Status read_fields(json::Reader& in, const json::RecordSpec& spec, const FieldRule<R> (&rules)[N], R& r) {
    return in.read_record(spec, [&](json::Reader& v, std::size_t i) -> json::Status { return rules[i].read(v, r); });
}

// Reads members set aside earlier as a record of the table (see
// json::read_record_members).
template <class R, std::size_t N>
json::Status read_fields_from(std::span<const json::RawMember> members, json::Position end,
                              const json::RecordSpec& spec, const FieldRule<R> (&rules)[N], R& r) {
    return json::read_record_members(spec, members, end,
                                     [&](json::Reader& v, std::size_t i) -> json::Status { return rules[i].read(v, r); });
}

// Writes the table's fields of `r` in table order (inside an open object).
template <class R, std::size_t N>
void write_fields(json::Writer& out, const FieldRule<R> (&rules)[N], const R& r) {
    for (const FieldRule<R>& rule : rules) {
        if (rule.write) rule.write(out, rule.name, r);
    }
}

}  // namespace veltrani::state
