// The topics of the chip model and their QoS (dds/Topics).
#include <dds/Topics>

#include "Qor.h"

namespace Hardware::Qor::Dds {

namespace {

// New enumerators count as state unless listed here, which gives them the replay and keep-latest
// settings of commonQosIs.
bool isState(Topic t) { return t != Topic::writeRequest && t != Topic::writeResult; }

// Topic, writer and reader all start from these settings. DDS pairs a reader with a writer only if
// the writer offers at least the reliability and durability the reader requests, so setting one
// side apart can stop them matching.
void commonQosIs(Qos& q, Topic t) {
    dds_qset_reliability(q.get(), DDS_RELIABILITY_RELIABLE, DDS_MSECS(100));
    if (isState(t)) {
        dds_qset_durability(q.get(), DDS_DURABILITY_TRANSIENT_LOCAL);
        // Depth counts per key: a late reader gets the latest sample of each instance, not its
        // history.
        dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 1);
    } else if (t == Topic::writeRequest) {
        dds_qset_durability(q.get(), DDS_DURABILITY_VOLATILE);
        // WriteRequest is keyed by origin, so all requests of one mirror are one instance. Keeping
        // only the last would let a newer request displace one not yet taken.
        dds_qset_history(q.get(), DDS_HISTORY_KEEP_ALL, DDS_LENGTH_UNLIMITED);
        dds_qset_resource_limits(q.get(), 1024, DDS_LENGTH_UNLIMITED, DDS_LENGTH_UNLIMITED);
    } else {
        dds_qset_durability(q.get(), DDS_DURABILITY_VOLATILE);
        // Also counted per origin: if 20 answers to one mirror arrive before it takes any, the
        // first 4 give way to the last 16.
        dds_qset_history(q.get(), DDS_HISTORY_KEEP_LAST, 16);
    }
}

} // namespace

// Endpoints find each other by topic name, so both sides of the bridge must use the same strings.
char const* topicName(Topic t) {
    switch (t) {
    case Topic::qorConfig:
        return "Qor_QorConfig";
    case Topic::qorStatus:
        return "Qor_QorStatus";
    case Topic::entity:
        return "Qor_Entity";
    case Topic::dirEntry:
        return "Qor_DirEntry";
    case Topic::writeRequest:
        return "Qor_WriteRequest";
    case Topic::writeResult:
        return "Qor_WriteResult";
    }
    return "";
}

dds_topic_descriptor_t const* descriptorOf(Topic t) {
    switch (t) {
    case Topic::qorConfig:
        return &Qor_QorConfig_desc;
    case Topic::qorStatus:
        return &Qor_QorStatus_desc;
    case Topic::entity:
        return &Qor_Entity_desc;
    case Topic::dirEntry:
        return &Qor_DirEntry_desc;
    case Topic::writeRequest:
        return &Qor_WriteRequest_desc;
    case Topic::writeResult:
        return &Qor_WriteResult_desc;
    }
    return nullptr;
}

namespace {

// A zero or negative deadline leaves the default, which is infinite. Writer and reader get the
// same value because DDS refuses a reader that requests a shorter deadline than the writer offers.
void deadlineIs(Qos& q, Topic t, std::chrono::milliseconds deadline) {
    if (t == Topic::qorStatus && deadline.count() > 0)
        dds_qset_deadline(q.get(), DDS_MSECS(deadline.count()));
}

} // namespace

void writerQosIs(Qos& q, Topic t, std::chrono::milliseconds deadline) {
    commonQosIs(q, t);
    deadlineIs(q, t, deadline);
    // A source that exits (or restarts) must not make every mirror delete
    // every chip: its instances become "no writers", not disposed.
    if (isState(t))
        dds_qset_writer_data_lifecycle(q.get(), false);
}

void readerQosIs(Qos& q, Topic t, std::chrono::milliseconds deadline) {
    commonQosIs(q, t);
    deadlineIs(q, t, deadline);
}

Topics::Topics(Participant& p, std::string const& partition,
               std::chrono::milliseconds statusDeadline)
    : participant_(p), partition_(partition), deadline_(statusDeadline) {
    // The index doubles as the enumerator, so Topic's values must run from 0 to topicCount - 1
    // without gaps.
    for (unsigned i = 0; i < topicCount; ++i) {
        auto t = static_cast<Topic>(i);
        Qos q;
        commonQosIs(q, t);
        topics_[i] =
            Handle(dds_create_topic(p.get(), descriptorOf(t), topicName(t), q.get(), nullptr),
                   "dds_create_topic");
    }
    // Partition is a setting of publishers and subscribers, not of single endpoints: whatever
    // writerNew and readerNew create under these two inherits it and matches only within it.
    Qos pq;
    char const* parts[] = {partition_.c_str()};
    dds_qset_partition(pq.get(), 1, parts);
    publisher_ = Handle(dds_create_publisher(p.get(), pq.get(), nullptr), "dds_create_publisher");
    subscriber_ =
        Handle(dds_create_subscriber(p.get(), pq.get(), nullptr), "dds_create_subscriber");
}

Handle Topics::writerNew(Topic t) const {
    Qos q;
    writerQosIs(q, t, deadline_);
    return Handle(dds_create_writer(publisher_.get(), topic(t), q.get(), nullptr),
                  "dds_create_writer");
}

Handle Topics::readerNew(Topic t, dds_listener_t const* listener) const {
    Qos q;
    readerQosIs(q, t, deadline_);
    return Handle(dds_create_reader(subscriber_.get(), topic(t), q.get(), listener),
                  "dds_create_reader");
}

} // namespace Hardware::Qor::Dds
