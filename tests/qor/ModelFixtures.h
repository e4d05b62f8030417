// Shared pieces of the chip-model tests: reactors that log every callback
// they receive, and helpers that build descriptors and attach reactors.
#pragma once

#include <qor/HwQor>

#include <Kel/Ptr>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace ModelTest {

using Kel::Ptr;
using Log = std::vector<std::string>;

// A reactor that writes "tag:Callback" (or "Callback" without a tag) to a
// log for each callback, then runs an optional hook. Keyed callbacks write
// "Callback(key)" and leave the key in lastKey for the hook.
// onNotificationException(id) writes "exception(id)" and runs exceptionHook.
template <class Base>
class Recorder : public Base {
public:
    // The log is borrowed, so it must stay alive for as long as callbacks can still arrive. With a
    // null log nothing is written, but the hooks still run.
    Log* log = nullptr;
    std::string tag;
    // Set this before watch(), so that isStreamAdapter() already gives its final answer when the
    // reactor registers.
    bool adapter = false;
    // Runs after the entry is written, so the entry stands even if the hook throws. Whatever the
    // hook captures by reference must still exist when a callback comes.
    std::function<void()> hook;
    // May throw as well. The exception then leaves onNotificationException(), since nothing here
    // catches it.
    std::function<void(Kel::AttributeId)> exceptionHook;
    // Callbacks without a key leave this as it was, so it holds the key of the latest keyed
    // callback.
    Kel::Name lastKey;
    // Borrowed counter, raised by one in the destructor. The int must outlive the recorder;
    // several recorders may share one int to give a total.
    int* destroyed = nullptr;

    // Registers and watches e (the usual order: registration, then the
    // notifier).
    template <class E>
    void watch(Ptr<E> const& e) {
        // With no notifier set, the flag alone changes no entity's list. The recorder joins the
        // list at the next line, when both conditions hold.
        this->isRegisteredNotifieeIs(true);
        // The reference count lives in the entity, so a second Ptr built from the raw pointer
        // shares it with e.
        this->notifierIs(Ptr<Kel::PtrInterface const>(e.ptr()));
    }

    // Answering from a field lets one recorder class play both roles: entities tell stream
    // adapters before ordinary reactors.
    bool isStreamAdapter() const override { return adapter; }

    using Base::onNotificationException;
    // Calls write() and not note(), so the ordinary hook does not run again here. That matters
    // when the hook is what threw: going through note() would throw a second time from inside the
    // handler. The using-declaration above keeps the base's other overloads visible, which this
    // override would otherwise hide.
    void onNotificationException(Kel::AttributeId id) override {
        write("exception(" + std::to_string(id) + ")");
        if (exceptionHook) exceptionHook(id);
    }
    void onZeroReferences() override { note("ZeroReferences"); }

protected:
    Recorder() = default;
    // Counting here lets a test tell a reactor that is really gone from one that has merely been
    // detached.
    ~Recorder() override {
        if (destroyed) ++*destroyed;
    }

    // The order is fixed: first the entry, then the hook. Tests with throwing hooks rely on
    // finding the callback's entry in the log ahead of the exception entry.
    void note(std::string what) {
        write(std::move(what));
        // A hook may drop the test's last Ptr to this very recorder, so nothing here touches
        // members after the hook returns.
        if (hook) hook();
    }
    void noteKey(std::string what, Kel::Name const& key) {
        // Stored before note() so that the hook, which takes no arguments, can read the key of the
        // callback it runs for.
        lastKey = key;
        // For the callback QorConfig and the key "chip0" this writes "QorConfig(chip0)", or
        // "T:QorConfig(chip0)" with the tag "T".
        note(what + "(" + key.string().str() + ")");
    }

private:
    void write(std::string what) {
        if (log) log->push_back(tag.empty() ? what : tag + ":" + what);
    }
};

// The log text is the macro argument itself: MODEL_TEST_CALLBACK(RngBytes) defines onRngBytes(),
// which writes "RngBytes". Because of override, a name that the notifiee does not declare as a
// virtual callback fails to compile.
#define MODEL_TEST_CALLBACK(Cap)                                                                   \
    void on##Cap() override { this->note(#Cap); }
// Needs an alias named Base in the class that uses it. The using-declaration keeps other overloads
// of the same callback name visible beside the keyed one.
#define MODEL_TEST_KEYED_CALLBACK(Cap)                                                             \
    using Base::on##Cap;                                                                           \
    void on##Cap(Kel::Name key) override { this->noteKey(#Cap, key); }

// Records changes of a chip's configuration. A callback without a line below leaves no entry in
// the log, so a new attribute needs a new line before a test can see it.
class ConfigRecorder : public Recorder<Hardware::Qor::QorConfig::Notifiee> {
    using Base = Hardware::Qor::QorConfig::Notifiee;

public:
    // Creation goes through here because the constructor is protected. The recorder is not
    // attached yet, which leaves room to set adapter, hook or isWeakReference before watch(). The
    // caller must keep the returned Ptr: the entity holds no reference to its reactors, so
    // dropping the last Ptr destroys the recorder and takes it off the list.
    static Ptr<ConfigRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<ConfigRecorder> r = new ConfigRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_CALLBACK(Reset)
    MODEL_TEST_CALLBACK(ResetPinConfig)
    MODEL_TEST_CALLBACK(HasBoardMac)
    MODEL_TEST_CALLBACK(RngBytes)
    MODEL_TEST_CALLBACK(M2InfoBytes)
    MODEL_TEST_CALLBACK(AuthMBytes)
    MODEL_TEST_CALLBACK(MaxResponseSize)
    MODEL_TEST_CALLBACK(DefaultMaxRngVerifyFail)
    MODEL_TEST_CALLBACK(MaxRngVerifyFail)
    MODEL_TEST_CALLBACK(DefaultMaxConsecutiveResets)
    MODEL_TEST_CALLBACK(MaxConsecutiveResets)
    MODEL_TEST_CALLBACK(DefaultMaxInitialConsecutiveResets)
    MODEL_TEST_CALLBACK(MaxInitialConsecutiveResets)
    MODEL_TEST_CALLBACK(ResetWait)
    MODEL_TEST_CALLBACK(CmdCompletionPoll)
    MODEL_TEST_CALLBACK(CmdTimeout)

    MODEL_TEST_CALLBACK(IsNondestructing)

protected:
    ConfigRecorder() = default;
};

// Records changes of a chip's status. Assigning a counter and incrementing it arrive at the same
// callback: cmdFailsIs() and cmdFailsInc() both write "CmdFails".
class StatusRecorder : public Recorder<Hardware::Qor::QorStatus::Notifiee> {
    using Base = Hardware::Qor::QorStatus::Notifiee;

public:
    static Ptr<StatusRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<StatusRecorder> r = new StatusRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_CALLBACK(ChecksComplete)
    MODEL_TEST_CALLBACK(RngCapable)
    MODEL_TEST_CALLBACK(AuthMCapable)
    MODEL_TEST_CALLBACK(DedicatedSmbus)
    MODEL_TEST_CALLBACK(ChipIssueLogged)
    MODEL_TEST_CALLBACK(TotalChipResets)
    MODEL_TEST_CALLBACK(CurrentChipResets)
    MODEL_TEST_CALLBACK(ChipSmbusAborted)
    MODEL_TEST_CALLBACK(ChipSmbusFails)
    MODEL_TEST_CALLBACK(CmdSuccess)
    MODEL_TEST_CALLBACK(CmdFails)
    MODEL_TEST_CALLBACK(CmdInvalid)
    MODEL_TEST_CALLBACK(XidMismatchErrors)
    MODEL_TEST_CALLBACK(TotalRngVerifyFails)
    MODEL_TEST_CALLBACK(CurrentRngVerifyFails)

    MODEL_TEST_CALLBACK(IsNondestructing)

protected:
    StatusRecorder() = default;
};

// Mixes keyed callbacks, whose entries say which member is meant, with a plain one. Base names the
// notifiee itself rather than Recorder, and the keyed macro needs it for its using-declaration.
class CellConfigRecorder : public Recorder<Hardware::Qor::CellConfig::Notifiee> {
    using Base = Hardware::Qor::CellConfig::Notifiee;

public:
    static Ptr<CellConfigRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<CellConfigRecorder> r = new CellConfigRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_KEYED_CALLBACK(QorConfig)
    MODEL_TEST_KEYED_CALLBACK(VandDesc)

    MODEL_TEST_CALLBACK(IsNondestructing)

protected:
    CellConfigRecorder() = default;
};

class CellStatusRecorder : public Recorder<Hardware::Qor::CellStatus::Notifiee> {
    using Base = Hardware::Qor::CellStatus::Notifiee;

public:
    static Ptr<CellStatusRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<CellStatusRecorder> r = new CellStatusRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_KEYED_CALLBACK(QorStatus)

    MODEL_TEST_CALLBACK(IsNondestructing)

protected:
    CellStatusRecorder() = default;
};

// Its keyed entries read the same as those of CellConfigRecorder, so give the recorders different
// tags when both write to one log.
class AllConfigDirRecorder : public Recorder<Hardware::Qor::AllConfigDir::Notifiee> {
    using Base = Hardware::Qor::AllConfigDir::Notifiee;

public:
    static Ptr<AllConfigDirRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<AllConfigDirRecorder> r = new AllConfigDirRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_KEYED_CALLBACK(QorConfig)

    MODEL_TEST_CALLBACK(IsNondestructing)

protected:
    AllConfigDirRecorder() = default;
};

// Shares its entry texts with CellStatusRecorder in the same way; a tag tells them apart.
class AllStatusDirRecorder : public Recorder<Hardware::Qor::AllStatusDir::Notifiee> {
    using Base = Hardware::Qor::AllStatusDir::Notifiee;

public:
    static Ptr<AllStatusDirRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<AllStatusDirRecorder> r = new AllStatusDirRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_KEYED_CALLBACK(QorStatus)

    MODEL_TEST_CALLBACK(IsNondestructing)

protected:
    AllStatusDirRecorder() = default;
};

// Every callback of an SMBus access descriptor.
class VandDescRecorder : public Recorder<SmbusVand::VandDesc::Notifiee> {
    using Base = SmbusVand::VandDesc::Notifiee;

public:
    static Ptr<VandDescRecorder> recorderNew(Log* log, std::string tag = {}) {
        Ptr<VandDescRecorder> r = new VandDescRecorder();
        r->log = log;
        r->tag = std::move(tag);
        return r;
    }

    MODEL_TEST_CALLBACK(Device)
    MODEL_TEST_CALLBACK(PlexaAccelId)
    MODEL_TEST_CALLBACK(BusId)
    MODEL_TEST_CALLBACK(DeviceId)
    MODEL_TEST_CALLBACK(AddrSize)
    MODEL_TEST_CALLBACK(WriteNoStopReadCurrent)
    MODEL_TEST_CALLBACK(WriteDelay)
    MODEL_TEST_CALLBACK(ReadDelay)
    MODEL_TEST_CALLBACK(Bug30005ExtraDelays)
    MODEL_TEST_CALLBACK(BusTimeout)
    MODEL_TEST_CALLBACK(SmbusAgentId)

protected:
    VandDescRecorder() = default;
};

#undef MODEL_TEST_CALLBACK
#undef MODEL_TEST_KEYED_CALLBACK

// Makes a recorder of type R that watches e.
template <class R, class E>
Ptr<R> watching(Ptr<E> const& e, Log* log, std::string tag = {}) {
    // R cannot be deduced and is named by the caller, while E follows from the argument, as in
    // watching<ConfigRecorder>(c, &log, "R1").
    Ptr<R> r = R::recorderNew(log, std::move(tag));
    // The recorder is registered before the caller gets it back. A hook can still be added
    // afterwards, but a stream adapter has to be set up by hand, with adapter set between
    // recorderNew() and watch().
    r->watch(e);
    return r;
}

inline Ptr<Hardware::SmbusDevice> deviceNew(Kel::Name name) {
    return Hardware::SmbusDevice::smbusDeviceNew(std::move(name));
}

// Looks up or creates the descriptor name of cell on device, with bus busId
// and fixed other settings.
inline Ptr<SmbusVand::VandDesc> vandDescIn(Hardware::Qor::CellConfig& cell, Kel::Name name,
                                           Ptr<Hardware::SmbusDevice> const& device,
                                           std::uint8_t busId = 2) {
    using namespace Hardware;
    // Of the settings, just the bus can be chosen. Calls that differ in busId alone thus ask for
    // descriptors that differ in one setting.
    return cell.vandDescIs(std::move(name), device, PlexaAccelId(1), SmbusId(busId),
                           SmbusDeviceId(0x50), SmbusAddrSize::oneByte, false,
                           SmbusDelay::delay10us, SmbusDelay::delay50us, false,
                           SmbusTimeout::timeout35ms, PlexaAgentId(4));
}

// A descriptor outside any cell.
inline Ptr<SmbusVand::VandDesc> looseVandDesc(Kel::Name name,
                                              Ptr<Hardware::SmbusDevice> const& device) {
    using namespace Hardware;
    // Uses the same settings as vandDescIn() with its default bus 2, so the two can be compared.
    // Change them together. No cell takes part here, and the returned Ptr is what keeps the
    // descriptor alive.
    return new SmbusVand::VandDesc(std::move(name), device, PlexaAccelId(1), SmbusId(2),
                                   SmbusDeviceId(0x50), SmbusAddrSize::oneByte, false,
                                   SmbusDelay::delay10us, SmbusDelay::delay50us, false,
                                   SmbusTimeout::timeout35ms, PlexaAgentId(4));
}

} // namespace ModelTest
