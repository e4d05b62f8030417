// The samples of the typed topics and their copies, generated from the
// catalogue (dds/Catalogue): entity -> sample, sample -> DDS's C struct,
// C struct -> sample, sample -> entity (through each attribute's own
// mutator, which does nothing for a value already held, so reactors hear
// only of what changed). Internal to the bridge.
#pragma once

#include <dds/Catalogue>
#include <qor/HwQor>

#include "Qor.h"

#include <string>

namespace Hardware::Qor::Dds {

// A member of the sample by form: the value itself, or an entity's path.
#define HWQOR_DDS_SAMPLE_FIELD(name, Cap, id, kind, T, def)                                        \
    HWQOR_DDS_SF_(HWQOR_DDS_FORM_##kind, name, T)
#define HWQOR_DDS_SF_(form, name, T) HWQOR_DDS_SF__(form, name, T)
#define HWQOR_DDS_SF__(form, name, T) HWQOR_DDS_SF_##form(name, T)
#define HWQOR_DDS_SF_value(name, T) T name{};
#define HWQOR_DDS_SF_path(name, T) std::string name;
#define HWQOR_DDS_SF_none(name, T)

// Dispatches an attribute to STEP_value(name, T) / STEP_path(name, T) or
// nothing, by its kind's form.
#define HWQOR_DDS_BY_FORM(STEP, kind, name, T)                                                     \
    HWQOR_DDS_BY_FORM_(STEP, HWQOR_DDS_FORM_##kind, name, T)
#define HWQOR_DDS_BY_FORM_(STEP, form, name, T) HWQOR_DDS_BY_FORM__(STEP, form, name, T)
#define HWQOR_DDS_BY_FORM__(STEP, form, name, T) STEP##_##form(name, T)

// Entity -> sample.
#define HWQOR_DDS_READ(name, Cap, id, kind, T, def) HWQOR_DDS_BY_FORM(HWQOR_DDS_READ, kind, name, T)
#define HWQOR_DDS_READ_value(name, T) s.name = e.name();
#define HWQOR_DDS_READ_path(name, T) s.name = e.name() ? pathOf(e.name().ptr()) : std::string();
#define HWQOR_DDS_READ_none(name, T)
// Sample -> C struct (the strings stay the sample's).
#define HWQOR_DDS_TOC(name, Cap, id, kind, T, def) HWQOR_DDS_BY_FORM(HWQOR_DDS_TOC, kind, name, T)
#define HWQOR_DDS_TOC_value(name, T) c.name = s.name;
#define HWQOR_DDS_TOC_path(name, T) c.name = const_cast<char*>(s.name.c_str());
#define HWQOR_DDS_TOC_none(name, T)
// C struct -> sample.
#define HWQOR_DDS_FROMC(name, Cap, id, kind, T, def)                                               \
    HWQOR_DDS_BY_FORM(HWQOR_DDS_FROMC, kind, name, T)
#define HWQOR_DDS_FROMC_value(name, T) s.name = c.name;
#define HWQOR_DDS_FROMC_path(name, T) s.name = c.name ? c.name : "";
#define HWQOR_DDS_FROMC_none(name, T)
// The references of a sample, resolved before anything is applied.
#define HWQOR_DDS_RESOLVE(name, Cap, id, kind, T, def) HWQOR_DDS_RESOLVE_##kind(name, T)
#define HWQOR_DDS_RESOLVE_value(name, T)
#define HWQOR_DDS_RESOLVE_counter(name, T)
#define HWQOR_DDS_RESOLVE_constant(name, T)
#define HWQOR_DDS_RESOLVE_ctorRef(name, T)
#define HWQOR_DDS_RESOLVE_reference(name, T)                                                       \
    Kel::Ptr<T> name;                                                                              \
    if (!resolve(s.name, name))                                                                    \
        return false;
// Sample -> entity, through the mutators (ctorRef: fixed at creation).
#define HWQOR_DDS_APPLY(name, Cap, id, kind, T, def) HWQOR_DDS_APPLY_##kind(name, T)
#define HWQOR_DDS_APPLY_value(name, T) e.name##Is(s.name);
#define HWQOR_DDS_APPLY_counter(name, T) e.name##Is(s.name);
#define HWQOR_DDS_APPLY_constant(name, T)
#define HWQOR_DDS_APPLY_ctorRef(name, T)
#define HWQOR_DDS_APPLY_reference(name, T) e.name##Is(name);

// The sample of a typed topic: the keys and the members. Traits<Type> gives
// its C struct and copies.
template <class E> struct Traits;

#define HWQOR_DDS_TRAITS(Type, ATTRS, collection)                                                  \
    struct Type##Sample {                                                                          \
        std::string model, cell, name;                                                             \
        ATTRS(HWQOR_DDS_SAMPLE_FIELD)                                                              \
    };                                                                                             \
    template <> struct Traits<Type> {                                                              \
        using Sample = Type##Sample;                                                               \
        using C = Qor_##Type;                                                                      \
        static constexpr char const* collectionName = #collection;                                 \
        /* pathOf(entity): a reference's path at the mirrors. */                                    \
        template <class PathOf> static void read(Sample& s, Type const& e, PathOf&& pathOf) {      \
            (void)pathOf;                                                                          \
            ATTRS(HWQOR_DDS_READ)                                                                  \
        }                                                                                          \
        static void toC(Sample const& s, C& c) {                                                   \
            c.model = const_cast<char*>(s.model.c_str());                                          \
            c.cell = const_cast<char*>(s.cell.c_str());                                            \
            c.name = const_cast<char*>(s.name.c_str());                                            \
            ATTRS(HWQOR_DDS_TOC)                                                                   \
        }                                                                                          \
        static void fromC(Sample& s, C const& c) {                                                 \
            s.model = c.model ? c.model : "";                                                      \
            s.cell = c.cell ? c.cell : "";                                                         \
            s.name = c.name ? c.name : "";                                                         \
            ATTRS(HWQOR_DDS_FROMC)                                                                 \
        }                                                                                          \
        /* Whether every reference of s resolves now. */                                           \
        template <class Resolve> static bool resolves(Sample const& s, Resolve&& resolve) {        \
            (void)s;                                                                               \
            (void)resolve;                                                                         \
            ATTRS(HWQOR_DDS_RESOLVE)                                                               \
            return true;                                                                           \
        }                                                                                          \
        /* Applies s to e; false (nothing applied) while a reference does not resolve. */          \
        template <class Resolve> static bool apply(Type& e, Sample const& s, Resolve&& resolve) {  \
            (void)resolve;                                                                         \
            ATTRS(HWQOR_DDS_RESOLVE)                                                               \
            ATTRS(HWQOR_DDS_APPLY)                                                                 \
            return true;                                                                           \
        }                                                                                          \
    };

HWQOR_DDS_TYPED_TOPICS(HWQOR_DDS_TRAITS)

} // namespace Hardware::Qor::Dds
