// Writes from a mirror (dds/Writes.h).
#include "Writes.h"

#include "Qor.h"

#include <Kel/Entity>
#include <Kel/GenericIf>
#include <Kel/Type>

#include <exception>

namespace Hardware::Qor::Dds {

namespace {

// The valid samples reader has: f(sample).
template <class F> void takeAll(dds_entity_t reader, F&& f) {
    // An invalid sample carries only its key and an instance's change of state, such as its writer
    // going away. The pointer f gets is on loan until its batch is returned, so f must copy what
    // it keeps.
    takeEach(reader, [&](void* s, dds_sample_info_t const& info) {
        if (info.valid_data)
            f(s);
    });
}

std::string text(char const* s) { return s ? s : ""; }

} // namespace

// wakeup_ must be declared before requests_: the reader needs its listener, and reverse
// destruction removes the reader before the Wakeup its callbacks point to.
WriteService::WriteService(Topics& t, Kel::ActivityConfig* loop, std::string model, bool allow)
    : model_(std::move(model)), allow_(allow), wakeup_(loop, [this] { take(); }),
      requests_(t.readerNew(Topic::writeRequest, wakeup_.listener())),
      results_(t.writerNew(Topic::writeResult)) {}

std::string WriteService::apply(std::string const& path, std::string const& attribute,
                                std::string const& value) {
    // Whatever the lookup, the parsing or a mutator throws becomes the refusal's text, so one bad
    // request does not keep take() from the rest of its batch.
    try {
        Kel::Ptr<Kel::Entity> e = Kel::entityAtPath(Kel::String8(path));
        if (!e)
            return "no entity at '" + path + "'";
        Kel::Ptr<Kel::GenericIf> g = Kel::KelType::genericIf(e.ptr(), false);
        Kel::AttributeId id = g->attributeId(Kel::String8(attribute));
        Kel::KelAttr const* a = e->fwkType()->attrById(id);
        if (!a || !a->valueType())
            return "'" + attribute + "' of '" + path + "' has no value type to read '" + value +
                   "' with";
        if (a->isCollection())
            return "'" + attribute + "' of '" + path +
                   "' is a collection; DDS writes change scalar attributes";
        if (!a->isWritable())
            return "'" + attribute + "' of '" + path + "' is read-only";
        // The text becomes a value before the attribute is touched, so an exception here leaves
        // the model as it was.
        Kel::Ptr<Kel::GenericIf> v = a->valueType()->genericIf(Kel::String8(value), false);
        g->attributeOp(Kel::GenericIf::AttributeOp{id, Kel::GenericIf::AttributeOp::opSet}, nullptr,
                       v);
        return {};
    } catch (std::exception const& x) {
        std::string m = x.what();
        // An empty message means applied, so an exception without text needs a word of its own.
        return m.empty() ? "refused" : m;
    }
}

void WriteService::take() {
    takeAll(requests_.get(), [&](void* p) {
        auto const& r = *static_cast<Qor_WriteRequest const*>(p);
        // Requests for another model get no answer and are not counted here; a service of that
        // model can answer from its own reader.
        if (text(r.model) != model_)
            return;
        std::string const origin = text(r.origin);
        if (!allow_) {
            // The entity is looked up only to name it in the refusal; an unknown path is quoted as
            // it came.
            Kel::Ptr<Kel::Entity> e = Kel::entityAtPath(Kel::String8(text(r.path)));
            ++refused_;
            answer(origin, r.seq, false,
                   "write-update from readonly proxy: " + (e ? e->fullName().str() : text(r.path)) +
                       " peerName: dds:" + origin);
            return;
        }
        std::string const m = apply(text(r.path), text(r.attribute), text(r.value));
        ++(m.empty() ? applied_ : refused_);
        answer(origin, r.seq, m.empty(), m);
    });
}

void WriteService::answer(std::string const& origin, std::uint64_t seq, bool applied,
                          std::string const& message) {
    // The initializers follow the member order of WriteResult in dds/idlgen.cpp. The casts only
    // satisfy the C struct's char*; dds_write reads the strings during the call.
    Qor_WriteResult c{const_cast<char*>(origin.c_str()), seq, applied,
                      const_cast<char*>(message.c_str())};
    check(dds_write(results_.get(), &c), "dds_write");
    dds_write_flush(results_.get());
}

WriteClient::WriteClient(Topics& t, Kel::ActivityConfig* loop)
    : origin_(t.participant().guid()), wakeup_(loop, [this] { take(); }),
      requests_(t.writerNew(Topic::writeRequest)),
      results_(t.readerNew(Topic::writeResult, wakeup_.listener())) {}

// Returns without waiting for the answer, which arrives through take() on the loop's thread.
// Sequence numbers start at 1 and are unique only within this client; the origin tells clients
// apart.
std::uint64_t WriteClient::request(std::string const& model, std::string const& path,
                                   std::string const& attribute, std::string const& value) {
    std::uint64_t const seq = ++seq_;
    auto str = [](std::string const& s) { return const_cast<char*>(s.c_str()); };
    Qor_WriteRequest c{str(origin_), seq, str(model), str(path), str(attribute), str(value)};
    check(dds_write(requests_.get(), &c), "dds_write");
    dds_write_flush(requests_.get());
    return seq;
}

// Empty means no answer has been taken yet, not a refusal. Reading leaves the entry in place, so
// asking again gives the same result.
std::optional<WriteClient::Result> WriteClient::result(std::uint64_t seq) const {
    auto it = results_by_seq_.find(seq);
    if (it == results_by_seq_.end())
        return std::nullopt;
    return it->second;
}

// Counts matched readers of the request topic, whatever model they serve. Requests are volatile,
// so one written before a service matches is not replayed to it.
bool WriteClient::hasService() const {
    dds_publication_matched_status_t s{};
    return dds_get_publication_matched_status(requests_.get(), &s) == 0 && s.current_count > 0;
}

// Every client in the partition receives every answer, and their sequence numbers overlap, so the
// origin has to match before seq is used as the key.
void WriteClient::take() {
    takeAll(results_.get(), [&](void* p) {
        auto const& r = *static_cast<Qor_WriteResult const*>(p);
        if (text(r.origin) == origin_)
            results_by_seq_[r.seq] = Result{r.applied, text(r.message)};
    });
}

} // namespace Hardware::Qor::Dds
