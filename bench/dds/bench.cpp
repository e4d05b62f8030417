// bench_dds: one side of a DDS run, either of the bridge (libHwQorDds: a
// model published by a Publisher, mirrored by a Subscriber, each on its
// activity loop) or of the engine alone (the same IDL, topics and QoS
// through plain Cyclone calls: the samples written and taken directly). The
// same measurements for both, so that bench/run-dds.py can run them side by
// side between network namespaces and report each figure as bridge/engine.
//
//   bench_dds writer --system bridge|engine --domain N --interface IF --chips N
//                    [--rate R --seconds S | --flood K --seconds S]
//       publishes a model of N chips (a cell of configurations, one of
//       statuses, both directories), prints "ready", and on a line "go"
//       makes changes: R a second (each stamps one chip's resetWait with the
//       monotonic clock), or as fast as it can in rounds of K chips; prints
//       "wrote COUNT TXBYTES" (the bytes the interface sent meanwhile), and
//       exits at the end of its input.
//   bench_dds reader --system ... --domain N --interface IF --chips N
//                    --measure join|latency|count|gaps|exit [--seconds S]
//       join     "joined MS": from the start until it holds the whole model
//       latency  after the join, "latency P50_US P99_US COUNT" of S seconds
//       count    after the join, "count SAMPLES PER_SECOND" of S seconds
//       gaps     after the join, for S seconds: "gap FROM TO" (monotonic
//                seconds) of every silence longer than 1 s
//       exit     after the join, waits until the writer is gone: "deleted N"
#include <dds/Publisher>
#include <dds/Subscriber>
#include <dds/Topics>

#include "Qor.h"

#include <qor/HwQor>

#include <Kel/Activity>
#include <Kel/Entity>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <unordered_set>
#include <vector>

namespace {

namespace D = Hardware::Qor::Dds;
namespace Q = Hardware::Qor;
using Clock = std::chrono::steady_clock;

double monotonic() {
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

struct Args {
    std::string role, system = "bridge", interface, measure = "join";
    unsigned domain = 0, chips = 1000, flood = 0;
    int statuses = -1; // chips of the status cell (default: as many as configurations)
    double rate = 0, seconds = 5;
};

Args argsOf(int argc, char** argv) {
    Args a;
    if (argc > 1)
        a.role = argv[1];
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string k = argv[i], v = argv[i + 1];
        if (k == "--system")
            a.system = v;
        else if (k == "--domain")
            a.domain = static_cast<unsigned>(std::stoul(v));
        else if (k == "--interface")
            a.interface = v;
        else if (k == "--chips")
            a.chips = static_cast<unsigned>(std::stoul(v));
        else if (k == "--rate")
            a.rate = std::stod(v);
        else if (k == "--flood")
            a.flood = static_cast<unsigned>(std::stoul(v));
        else if (k == "--seconds")
            a.seconds = std::stod(v);
        else if (k == "--measure")
            a.measure = v;
        else if (k == "--statuses")
            a.statuses = std::stoi(v);
    }
    if (a.statuses < 0)
        a.statuses = static_cast<int>(a.chips);
    return a;
}

D::Config configOf(Args const& a) {
    D::Config c;
    c.domain = a.domain;
    c.interface = a.interface;
    return c;
}

std::string chipName(unsigned i) { return "chip" + std::to_string(i); }

std::uint64_t txBytes(std::string const& itf) {
    std::ifstream f("/sys/class/net/" + itf + "/statistics/tx_bytes");
    std::uint64_t n = 0;
    f >> n;
    return n;
}

void say(std::string const& line) {
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
}

// Reads standard input from the loop: "go", and its end.
struct Input {
    bool go = false, done = false;
    explicit Input(Kel::ActivityConfig* loop) {
        loop->fdReactorIs(0, POLLIN, [this](int, short) {
            char buf[64];
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n <= 0)
                done = true;
            else if (std::string(buf, static_cast<std::size_t>(n)).find("go") != std::string::npos)
                go = true;
        });
    }
};

// --- the writers ------------------------------------------------------------------

// What both writers do: publish, then change chips on "go".
class Writer {
  public:
    virtual ~Writer() = default;
    // Stamps chip i's resetWait with now; false when it wrote nothing.
    virtual void change(unsigned i, double now) = 0;
    // The end of a round (the bridge's loop does its flush itself).
    virtual void round() {}
};

class BridgeWriter : public Writer {
  public:
    BridgeWriter(Args const& a) : participant_(configOf(a)) {
        cell_ = Q::cellConfigFactory("cell0");
        status_ = Q::cellStatusFactory("cell0status");
        configs_ = Q::allConfigDirFactory("configs");
        statuses_ = Q::allStatusDirFactory("statuses");
        for (auto const& e :
             std::initializer_list<Kel::Ptr<Kel::Entity>>{cell_, status_, configs_, statuses_})
            Kel::Dir::root()->entryIs(e);
        for (unsigned i = 0; i < a.chips; ++i) {
            Kel::Ptr<Q::QorConfig> c = cell_->qorConfigIs(Kel::Name(chipName(i)), nullptr).ptr();
            configs_->qorConfigIs(c);
            if (i < static_cast<unsigned>(a.statuses))
                statuses_->qorStatusIs(status_->qorStatusIs(Kel::Name(chipName(i))).ptr());
            chips_.push_back(c);
        }
        D::Publisher::Options o;
        o.model = "bench";
        publisher_ = std::make_unique<D::Publisher>(participant_, o);
        publisher_->entitiesOf(*Kel::Dir::root());
        publisher_->flush();
    }
    void change(unsigned i, double now) override { chips_[i % chips_.size()]->resetWaitIs(now); }

  private:
    D::Participant participant_;
    Kel::Ptr<Q::CellConfig> cell_;
    Kel::Ptr<Q::CellStatus> status_;
    Kel::Ptr<Q::AllConfigDir> configs_;
    Kel::Ptr<Q::AllStatusDir> statuses_;
    std::vector<Kel::Ptr<Q::QorConfig>> chips_;
    std::unique_ptr<D::Publisher> publisher_;
};

// The same instances, written with dds_write: what the bridge's publisher
// writes for the model above, without the model.
class EngineWriter : public Writer {
  public:
    EngineWriter(Args const& a)
        : participant_(configOf(a)), topics_(participant_, "qor"), chips_(a.chips) {
        dds_write_set_batch(true);
        for (D::Topic t : D::stateTopics)
            w_[static_cast<unsigned>(t)] = topics_.writerNew(t);
        std::string model = "bench", type = "Hardware::Qor::CellConfig", none;
        auto s = [](std::string& x) { return x.data(); };
        std::string paths[] = {"/cell0", "/cell0status", "/configs", "/statuses"};
        std::string types[] = {"Hardware::Qor::CellConfig", "Hardware::Qor::CellStatus",
                               "Hardware::Qor::AllConfigDir", "Hardware::Qor::AllStatusDir"};
        for (int i = 0; i < 4; ++i) {
            Qor_Entity e{s(model), s(paths[i]), s(types[i]), s(none), s(none)};
            dds_write(w(D::Topic::entity), &e);
        }
        unsigned const statuses = static_cast<unsigned>(a.statuses);
        for (unsigned i = 0; i < a.chips; ++i) {
            write(i, 3.0);
            std::string dirC = "/configs", cc = "qorConfig", name = chipName(i);
            std::string tc = "/cell0/qorConfig/" + name;
            Qor_DirEntry d1{s(model), s(dirC), s(cc), s(name), s(tc)};
            dds_write(w(D::Topic::dirEntry), &d1);
            if (i >= statuses)
                continue;
            std::string cell = "/cell0status";
            Qor_QorStatus st{};
            st.model = s(model);
            st.cell = s(cell);
            st.name = s(name);
            st.authMCapable = true;
            dds_write(w(D::Topic::qorStatus), &st);
            std::string dirS = "/statuses", cs = "qorStatus";
            std::string ts = "/cell0status/qorStatus/" + name;
            Qor_DirEntry d2{s(model), s(dirS), s(cs), s(name), s(ts)};
            dds_write(w(D::Topic::dirEntry), &d2);
        }
        std::string manifest = "Qor_Entity=4 Qor_QorConfig=" + std::to_string(a.chips) +
                               " Qor_QorStatus=" + std::to_string(statuses) +
                               " Qor_DirEntry=" + std::to_string(a.chips + statuses);
        std::string mtype = "manifest";
        Qor_Entity m{s(model), s(none), s(mtype), s(manifest), s(none)};
        dds_write(w(D::Topic::entity), &m);
        round();
    }
    void change(unsigned i, double now) override { write(i % chips_, now); }
    void round() override {
        for (D::Topic t : D::stateTopics)
            dds_write_flush(w(t));
    }

  private:
    dds_entity_t w(D::Topic t) const { return w_[static_cast<unsigned>(t)].get(); }
    // A whole chip configuration, as the bridge writes one.
    void write(unsigned i, double stamp) {
        std::string model = "bench", cell = "/cell0", name = chipName(i), none;
        Qor_QorConfig c{};
        c.model = model.data();
        c.cell = cell.data();
        c.name = name.data();
        c.vandDesc = c.reset = c.resetPinConfig = none.data();
        c.rngBytes = 64;
        c.m2InfoBytes = 18;
        c.authMBytes = 20;
        c.maxResponseSize = 256;
        c.defaultMaxRngVerifyFail = c.maxRngVerifyFail = 3;
        c.defaultMaxConsecutiveResets = c.maxConsecutiveResets = 3;
        c.defaultMaxInitialConsecutiveResets = c.maxInitialConsecutiveResets = 32;
        c.resetWait = stamp;
        c.cmdCompletionPoll = 105000;
        c.cmdTimeout = 10.0;
        dds_write(w(D::Topic::qorConfig), &c);
    }

    D::Participant participant_;
    D::Topics topics_;
    D::Handle w_[4];
    unsigned chips_;
};

int writer(Args const& a) {
    Q::kelInitHwQor();
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    std::unique_ptr<Writer> w;
    if (a.system == "engine")
        w = std::make_unique<EngineWriter>(a);
    else
        w = std::make_unique<BridgeWriter>(a);
    Input in(loop);
    say("ready");
    while (!in.go && !in.done)
        loop->runOnce(50);
    std::uint64_t count = 0, tx0 = txBytes(a.interface);
    if (in.go && (a.rate > 0 || a.flood > 0)) {
        auto const start = Clock::now();
        auto const end = start + std::chrono::duration<double>(a.seconds);
        while (Clock::now() < end) {
            if (a.flood) {
                for (unsigned k = 0; k < a.flood; ++k)
                    w->change(static_cast<unsigned>(count++), monotonic());
                w->round();
                loop->runOnce(0);
                continue;
            }
            // Changes that are due by now, one a time.
            auto const due = static_cast<std::uint64_t>(
                std::chrono::duration<double>(Clock::now() - start).count() * a.rate);
            while (count < due) {
                w->change(static_cast<unsigned>(count++), monotonic());
                w->round();
                loop->runOnce(0);
            }
            loop->runOnce(0);
            ::usleep(200);
        }
        say("wrote " + std::to_string(count) + " " + std::to_string(txBytes(a.interface) - tx0));
    }
    while (!in.done)
        loop->runOnce(50);
    loop->fdReactorDel(0);
    return 0;
}

// --- the readers ----------------------------------------------------------------------

// What a reader saw: samples of chip configurations with their stamps.
struct Seen {
    std::vector<double> latencies;
    std::uint64_t samples = 0;
    double last = 0;
    std::vector<std::pair<double, double>> gaps;
    std::uint64_t deleted = 0;
    void sample(double stamp) {
        double now = monotonic();
        ++samples;
        if (stamp > 100)
            latencies.push_back(now - stamp);
        if (last > 0 && now - last > 1.0)
            gaps.emplace_back(last, now);
        last = now;
    }
};

// Reacts to every mirrored chip's resetWait.
class Stamp : public Q::QorConfig::Notifiee {
  public:
    static Kel::Ptr<Stamp> stampNew(Seen* s) { return new Stamp(s); }
    void onResetWait() override { seen_->sample(notifier()->resetWait()); }

  private:
    explicit Stamp(Seen* s) : seen_(s) {}
    Seen* seen_;
};

class Reader {
  public:
    virtual ~Reader() = default;
    virtual bool joined() = 0;
    virtual bool writerGone() = 0;
    virtual void watch(Seen& s) = 0;
};

class BridgeReader : public Reader {
  public:
    BridgeReader(Args const& a) : participant_(configOf(a)) {
        D::Subscriber::Options o;
        o.model = "bench";
        subscriber_ = std::make_unique<D::Subscriber>(participant_, Kel::Dir::dirNew("mirror"), o);
    }
    bool joined() override { return subscriber_->state() == D::Subscriber::State::live; }
    bool writerGone() override { return subscriber_->state() == D::Subscriber::State::stale; }
    void watch(Seen& s) override {
        auto* cell = dynamic_cast<Q::CellConfig*>(subscriber_->replicas()->entity("cell0"));
        for (auto it = cell->qorConfigCollection().begin(); it; ++it) {
            Kel::Ptr<Stamp> st = Stamp::stampNew(&s);
            st->reactTo(Kel::Ptr<Q::QorConfig const>(it.ptr()));
            stamps_.push_back(st);
        }
        cell_ = cell;
        count_ = cell->qorConfigCount();
        seen_ = &s;
    }
    ~BridgeReader() override {
        if (cell_ && seen_)
            seen_->deleted = count_ - cell_->qorConfigCount();
        for (auto& s : stamps_)
            s->reactTo(nullptr);
    }

  private:
    D::Participant participant_;
    std::unique_ptr<D::Subscriber> subscriber_;
    std::vector<Kel::Ptr<Stamp>> stamps_;
    Q::CellConfig* cell_ = nullptr;
    std::size_t count_ = 0;
    Seen* seen_ = nullptr;
};

// Takes the samples itself: whole once it holds the instances of the model.
class EngineReader : public Reader {
  public:
    EngineReader(Args const& a, Kel::ActivityConfig* loop)
        : participant_(configOf(a)), topics_(participant_, "qor"), chips_(a.chips),
          statuses_(static_cast<unsigned>(a.statuses)) {
        listener_ = dds_create_listener(&fd_);
        ::pipe2(pipe_, O_NONBLOCK | O_CLOEXEC);
        fd_ = pipe_[1];
        dds_lset_data_available(listener_, [](dds_entity_t, void* arg) {
            char c = 1;
            [[maybe_unused]] ssize_t n = ::write(*static_cast<int*>(arg), &c, 1);
        });
        for (D::Topic t : D::stateTopics)
            r_[static_cast<unsigned>(t)] = topics_.readerNew(t, listener_);
        loop->fdReactorIs(pipe_[0], POLLIN, [this](int fd, short) {
            char buf[256];
            while (::read(fd, buf, sizeof buf) > 0) {
            }
            take();
        });
        loop_ = loop;
        take();
    }
    ~EngineReader() override {
        loop_->fdReactorDel(pipe_[0]);
        for (auto& r : r_)
            r.reset();
        dds_delete_listener(listener_);
        ::close(pipe_[0]);
        ::close(pipe_[1]);
    }
    bool joined() override {
        return alive_[0].size() == chips_ && alive_[1].size() == statuses_ &&
               alive_[2].size() >= 4 && alive_[3].size() == chips_ + statuses_;
    }
    bool writerGone() override { return gone_; }
    void watch(Seen& s) override { seen_ = &s; }

  private:
    void take() {
        constexpr int n = 256;
        void* samples[n];
        dds_sample_info_t infos[n];
        for (D::Topic t : D::stateTopics) {
            unsigned const ti = static_cast<unsigned>(t);
            for (;;) {
                std::fill(std::begin(samples), std::end(samples), nullptr);
                dds_return_t got = dds_take(r_[ti].get(), samples, infos, n, n);
                if (got <= 0)
                    break;
                for (int i = 0; i < got; ++i) {
                    if (infos[i].instance_state == DDS_IST_NOT_ALIVE_NO_WRITERS)
                        gone_ = true;
                    if (infos[i].instance_state == DDS_IST_NOT_ALIVE_DISPOSED && seen_)
                        ++seen_->deleted;
                    if (!infos[i].valid_data)
                        continue;
                    alive_[ti].insert(infos[i].instance_handle);
                    if (t == D::Topic::qorConfig && seen_)
                        seen_->sample(static_cast<Qor_QorConfig const*>(samples[i])->resetWait);
                }
                dds_return_loan(r_[ti].get(), samples, got);
                if (got < n)
                    break;
            }
        }
    }

    D::Participant participant_;
    D::Topics topics_;
    unsigned chips_, statuses_;
    D::Handle r_[4];
    std::unordered_set<dds_instance_handle_t> alive_[4];
    dds_listener_t* listener_ = nullptr;
    int pipe_[2] = {-1, -1};
    int fd_ = -1;
    Kel::ActivityConfig* loop_ = nullptr;
    Seen* seen_ = nullptr;
    bool gone_ = false;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

int reader(Args const& a) {
    Q::kelInitHwQor();
    Kel::ActivityConfig* loop = Kel::ActivityConfig::current();
    auto const start = Clock::now();
    std::unique_ptr<Reader> r;
    if (a.system == "engine")
        r = std::make_unique<EngineReader>(a, loop);
    else
        r = std::make_unique<BridgeReader>(a);
    while (!r->joined())
        loop->runOnce(5);
    say("joined " +
        std::to_string(std::chrono::duration<double, std::milli>(Clock::now() - start).count()));
    if (a.measure == "join")
        return 0;
    Seen seen;
    r->watch(seen);
    say("ready");
    if (a.measure == "exit") {
        auto const end = Clock::now() + std::chrono::seconds(30);
        while (!r->writerGone() && Clock::now() < end)
            loop->runOnce(20);
        loop->runOnce(200);
        r.reset();
        say("deleted " + std::to_string(seen.deleted));
        return 0;
    }
    // From the first change on, for the given time.
    while (seen.samples == 0)
        loop->runOnce(5);
    auto const from = Clock::now();
    std::uint64_t const first = seen.samples;
    while (Clock::now() - from < std::chrono::duration<double>(a.seconds))
        loop->runOnce(5);
    double const secs = std::chrono::duration<double>(Clock::now() - from).count();
    if (a.measure == "latency")
        say("latency " + std::to_string(percentile(seen.latencies, 0.5) * 1e6) + " " +
            std::to_string(percentile(seen.latencies, 0.99) * 1e6) + " " +
            std::to_string(seen.latencies.size()));
    else if (a.measure == "count")
        say("count " + std::to_string(seen.samples - first) + " " +
            std::to_string(static_cast<double>(seen.samples - first) / secs));
    else if (a.measure == "gaps")
        for (auto const& [f, t] : seen.gaps)
            say("gap " + std::to_string(f) + " " + std::to_string(t));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    Args a = argsOf(argc, argv);
    try {
        if (a.role == "writer")
            return writer(a);
        if (a.role == "reader")
            return reader(a);
    } catch (std::exception const& e) {
        std::fprintf(stderr, "bench_dds: %s\n", e.what());
        return 1;
    }
    std::fprintf(
        stderr,
        "usage: bench_dds writer|reader --system bridge|engine --domain N --interface IF ...\n");
    return 2;
}
