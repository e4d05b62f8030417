// The listener that wakes the activity (dds/Wakeup.h).
#include "Wakeup.h"

#include <dds/Dds>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

namespace Hardware::Qor::Dds {

namespace {

void wake(int fd) {
    std::uint64_t one = 1;
    // A full counter (never in practice) means a wake-up is pending anyway.
    [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
}

extern "C" void onDataAvailable(dds_entity_t, void* arg) {
    static_cast<Wakeup*>(arg)->poke();
}

extern "C" void onDeadlineMissed(dds_entity_t reader, dds_requested_deadline_missed_status_t status,
                                 void* arg) {
    static_cast<Wakeup*>(arg)->deadlineMissed(reader, status.last_instance_handle);
}

} // namespace

Wakeup::Wakeup(Kel::ActivityConfig* loop, std::function<void()> onWake)
    : loop_(loop), onWake_(std::move(onWake)) {
    fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (fd_ < 0)
        throw Error(std::string("eventfd: ") + std::strerror(errno));
    listener_ = dds_create_listener(this);
    dds_lset_data_available(listener_, onDataAvailable);
    dds_lset_requested_deadline_missed(listener_, onDeadlineMissed);
    loop_->fdReactorIs(fd_, POLLIN, [this](int fd, short) {
        std::uint64_t n;
        while (::read(fd, &n, sizeof n) == static_cast<ssize_t>(sizeof n)) {
        }
        onWake_();
    });
}

Wakeup::~Wakeup() {
    loop_->fdReactorDel(fd_);
    dds_delete_listener(listener_);
    ::close(fd_);
}

void Wakeup::poke() const { wake(fd_); }

// Cyclone resets the status once its listener has seen it: the instance is
// kept here for the loop.
void Wakeup::deadlineMissed(dds_entity_t reader, dds_instance_handle_t instance) {
    {
        std::lock_guard<std::mutex> g(lock_);
        missed_.emplace_back(reader, instance);
    }
    wake(fd_);
}

std::vector<std::pair<dds_entity_t, dds_instance_handle_t>> Wakeup::deadlinesMissed() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::pair<dds_entity_t, dds_instance_handle_t>> r;
    r.swap(missed_);
    return r;
}

} // namespace Hardware::Qor::Dds
