// Fuzzes a replica with records that are valid in framing and wrong in
// content: the input drives the generator of CraftedRecords.h (which
// entity, attribute, value, marker, envelope or announcement each record
// has), so that mutations explore contents rather than framing. A refused
// record that changed the replica's model, an accepted one that changed
// more than it names, a crash, a sanitizer report or a leak is a finding.
// Each input runs in both versions of the format.
#include "CraftedRecords.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// CRAFTED_DEBUG=1 prints every record an input makes (to replay a finding).
extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
    static bool const debug = std::getenv("CRAFTED_DEBUG") != nullptr;
    for (std::uint32_t version : {1u, 2u}) {
        CraftedRecords::World w(version);
        CraftedRecords::ByteSource src(data, size);
        CraftedRecords::Generator<CraftedRecords::ByteSource> gen(w, src);
        for (int i = 0; i < 64 && !src.exhausted(); ++i) {
            CraftedRecords::Step const s = gen.step();
            if (debug) {
                std::fprintf(stderr, "v%u record %d, %s: %s\n", version, i, s.what.c_str(),
                             !s.written ? "not written" : s.refused ? s.refusal.c_str() : "accepted");
            }
            if (!s.violation.empty()) {
                std::fprintf(stderr, "v%u record %d, %s (%s): %s\n", version, i, s.what.c_str(),
                             s.refused ? s.refusal.c_str() : "accepted", s.violation.c_str());
                std::abort();
            }
        }
    }
    return 0;
}
