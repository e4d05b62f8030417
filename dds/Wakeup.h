// Cyclone calls listeners on threads of its own, and the model belongs to
// its activity's thread: a listener here only writes to an eventfd that the
// activity watches, and the activity's handler takes the data. While the
// loop is busy, the wake-ups fold into one (the counter) and KEEP_LAST 1 in
// the readers' caches folds the samples. Internal to the bridge.
#pragma once

#include <dds/dds.h>

#include <Kel/Activity>

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace Hardware::Qor::Dds {

class Wakeup {
  public:
    // onWake runs on loop's thread after data arrived on a reader that has
    // listener(), or a deadline of one passed.
    Wakeup(Kel::ActivityConfig* loop, std::function<void()> onWake);
    ~Wakeup();
    Wakeup(Wakeup const&) = delete;
    Wakeup& operator=(Wakeup const&) = delete;

    dds_listener_t const* listener() const { return listener_; }
    // Makes onWake run in the next round, as if data had come.
    void poke() const;
    // The listener's: an instance of reader missed its deadline (any
    // thread).
    void deadlineMissed(dds_entity_t reader, dds_instance_handle_t instance);
    // The readers and instances whose deadline passed since the last call.
    std::vector<std::pair<dds_entity_t, dds_instance_handle_t>> deadlinesMissed();

  private:

    Kel::ActivityConfig* loop_;
    int fd_ = -1;
    dds_listener_t* listener_ = nullptr;
    std::function<void()> onWake_;
    std::mutex lock_; // missed_ is filled on Cyclone's threads
    std::vector<std::pair<dds_entity_t, dds_instance_handle_t>> missed_;
};

// Takes everything reader has, loaned, in batches: f(sample, info) for each,
// invalid samples (an instance's state only) included.
template <class F> void takeEach(dds_entity_t reader, F&& f) {
    constexpr int batch = 256;
    void* samples[batch];
    dds_sample_info_t infos[batch];
    for (;;) {
        for (auto& s : samples)
            s = nullptr;
        dds_return_t n = dds_take(reader, samples, infos, batch, batch);
        if (n <= 0)
            return;
        for (int i = 0; i < n; ++i)
            f(samples[i], infos[i]);
        dds_return_loan(reader, samples, n);
        if (n < batch)
            return;
    }
}

} // namespace Hardware::Qor::Dds
