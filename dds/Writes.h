// Writes from a mirror (internal to the bridge).
//
// A mirror never writes the state topics. It asks: a Qor_WriteRequest
// (origin: its participant's GUID, a sequence number, the model, the
// entity's path, the attribute and the value's text form), and the
// publishing side answers with a Qor_WriteResult of the same origin and
// sequence. The publisher refuses unless it allows writes, with the
// refusal text of the attribute log; an applied write goes through the
// entity's generic interface (so every check and reactor of the mutator
// runs) and is then published as any change.
#pragma once

#include <dds/Topics>

#include "Wakeup.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

namespace Hardware::Qor::Dds {

// The publishing side: answers the requests for its model.
class WriteService {
  public:
    WriteService(Topics& t, Kel::ActivityConfig* loop, std::string model, bool allow);
    std::uint64_t applied() const { return applied_; }
    std::uint64_t refused() const { return refused_; }

    // Applies one request to the model in the root directory; the message
    // is empty when it was applied. (Public for the tests.)
    static std::string apply(std::string const& path, std::string const& attribute,
                             std::string const& value);

  private:
    void take();
    void answer(std::string const& origin, std::uint64_t seq, bool applied,
                std::string const& message);

    std::string model_;
    bool allow_;
    Wakeup wakeup_;
    Handle requests_;
    Handle results_;
    std::uint64_t applied_ = 0, refused_ = 0;
};

// The mirror's side: sends requests and collects their answers.
class WriteClient {
  public:
    struct Result {
        bool applied = false;
        std::string message;
    };
    WriteClient(Topics& t, Kel::ActivityConfig* loop);
    // Sends a request; its answer is result(seq) once it came.
    std::uint64_t request(std::string const& model, std::string const& path,
                          std::string const& attribute, std::string const& value);
    std::optional<Result> result(std::uint64_t seq) const;
    // Whether a publisher of the requests' topic is there to answer.
    bool hasService() const;

  private:
    void take();

    std::string origin_;
    std::uint64_t seq_ = 0;
    Wakeup wakeup_;
    Handle requests_;
    Handle results_;
    std::unordered_map<std::uint64_t, Result> results_by_seq_;
};

} // namespace Hardware::Qor::Dds
