// CUpdateDlg: the update window's logic. It owns the session of its controller
// (the channel, the package and the records of the update), runs start-up and device events on the window's
// thread, starts one worker per update, and offers the window operations that
// the workers call from their own thread. The look of the window is a View.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/access_hint.h"
#include "app/view.h"
#include "core/clock.h"
#include "core/version_word.h"
#include "device/chid.h"
#include "memory_protocol/memory_protocol.h"
#include "package/package.h"
#include "update/update_session.h"

// Unacknowledged sends of one image piece after which an update gives up.
constexpr int MEMORY_PIECE_MAX_ATTEMPTS = 10;
// How long the packet-protocol version query waits for FIRMWARE_VERSION.
constexpr uint32_t PACKET_VERSION_QUERY_LIMIT_MS = 2000;
// Consecutive failed reads (not timeouts) after which a packet run ends.
constexpr int PACKET_CHANNEL_FAILURE_LIMIT = 5;
// How long a packet run waits for the controller's next identification or
// data request before it ends as failed. Generous: a controller may erase its
// whole flash after SET_FIRMWARE_INFO before it asks for the first piece, and
// on common microcontrollers that takes well over ten seconds.
constexpr uint32_t PACKET_SILENCE_LIMIT_MS = 60000;

class CUpdateDlg {
public:
    CUpdateDlg(View& view, HidBackend& backend, Clock& clock = DefaultClock());
    virtual ~CUpdateDlg();
    CUpdateDlg(const CUpdateDlg&) = delete;
    CUpdateDlg& operator=(const CUpdateDlg&) = delete;

    // ---- window (window thread unless noted) ----
    int OnInitDialog();
    int OnDeviceChange(uint32_t eventCode, const void* eventData = nullptr);
    void OnUsbUpdateClicked();
    void QueryDeviceVersion();
    // Any thread:
    void RefreshDeviceState();
    void ShowDeviceVersion(uint32_t versionWord);
    void StopUpdate();
    void ReportUpdateFailure();
    void SetProgressPercent(uint32_t percent);
    void EnableUpdateButton(bool enable);
    void ShowDoneText(bool show);
    // A message box owned by the window (caption text 6 unless given).
    MessageAnswer ShowMessage(const std::string& text, MessageButtons buttons = MessageButtons::Ok);

    // Ends a running worker before the window goes: sets bStop, makes view
    // calls return at once (the view's part) and joins. Window thread.
    void Close();
    bool IsClosing() const { return m_Closing.load(); }
    // True from the start of a worker until it has done its last step.
    bool IsUpdateRunning() const { return m_WorkerActive.load(); }
    // Window thread: waits for the worker to end, then acts on the device
    // events that arrived meanwhile.
    void WaitForWorker();

    // ---- update offer ----
    int OfferUpdate();

    // ---- memory protocol ----
    int SendMemoryCommand(uint16_t command, uint32_t address, uint32_t regionSize, const uint8_t* data, uint32_t length,
                          bool withCrc);
    bool IsMemoryAck(uint32_t readResult, uint16_t command);
    int ReadDeviceMemory(uint8_t* dest, uint32_t length, uint32_t address);
    int ReadProductId(uint8_t* dest, uint32_t length);
    int EraseDeviceMemory(uint32_t address, uint32_t size);
    int WriteDeviceMemory(const uint8_t* data, uint32_t address, uint32_t length, uint32_t regionSize, bool imagePiece);
    int SendFinish();
    int SendFinishOnce();
    int WriteVersionWord(uint32_t versionSlot, uint32_t versionWord);
    void ConnectMemoryDevice();
    void MemoryUpdateThread();

    // ---- packet protocol ----
    void SendFirmwareInfo(const ImageJob& image);
    void SendFirmwareData(const uint8_t* data, int count);
    bool ParseIdentification(const uint8_t* body);
    void QueryPacketVersion();
    void ReceiveFrame();
    void DispatchFrame(const uint8_t* frame);
    void HandleFirmwareReply(const uint8_t* body);
    void Usb_UpdateThread();

    View& GetView() { return m_View; }
    Clock& GetClock() { return m_Clock; }
    // Raised when the window closes: every protocol wait of this window ends.
    const WakeSignal& Wake() const { return m_Wake; }

    // The controller's session, and the window's names for its parts.
    UpdateSession m_Session;
    CHid& m_Hid = m_Session.hid;
    UpdateJob& m_UpdateJob = m_Session.updateJob;
    DeviceInfo& m_DeviceInfo = m_Session.deviceInfo;
    uint32_t& m_dwImageBase = m_Session.dwImageBase;
    uint32_t& m_dwVersionSlot = m_Session.dwVersionSlot;
    // Where the fix for a controller that cannot be opened looks for the udev rule.
    UdevRulePlaces m_RulePlaces = DefaultUdevRulePlaces();

protected:
    // Starts body on a new thread; false when the system cannot start one.
    virtual bool LaunchWorkerThread(std::function<void()> body);

private:
    // Runs body on a new worker thread; false when no thread could be started.
    bool StartWorker(void (CUpdateDlg::*body)());
    // Window thread: joins a worker that has ended and replays a deferred event.
    void OnWorkerEnded();
    // After a probe that found no controller: tells the user once about each
    // controller that is present but cannot be opened (again after a replug).
    void TellAccessProblems(bool controllerFound);
    // One packet-protocol stage step on FIRMWARE_DATA_REQUEST.
    void HandleDataRequest();

    View& m_View;
    Clock& m_Clock;
    std::thread m_Worker;
    std::atomic<bool> m_WorkerActive{false};
    std::atomic<bool> m_Closing{false};
    // True while an update run of the packet protocol is active (its stage steps may act).
    std::atomic<bool> m_PacketRunActive{false};
    // True while Usb_UpdateThread runs: only then may an identification start
    // an offer or a failure code end a run (not during a version query).
    std::atomic<bool> m_InPacketWorker{false};
    // Frames of the controller that moved the worker's run on (the
    // identification, every data request answered). Worker thread only.
    uint64_t m_RunProgress = 0;
    // Consecutive channel failures seen by the packet receive step.
    int m_PacketChannelFailures = 0;
    // Device events that arrived while a worker ran, acted on when it has
    // ended. Window thread only.
    struct DeferredDeviceEvents {
        bool removal = false;
        bool treeChange = false;
        bool arrival = false;
    } m_Deferred;
    // The channel's path when the controller's facts (version, product id,
    // memory map) were last asked for; "" before any query opened it.
    std::string m_QueriedDevicePath;
    // Controllers that cannot be opened and of which the user has been told.
    std::vector<std::string> m_ToldAccessPaths;
    WakeSignal m_Wake;
    // Expires with the object: tasks posted to the window thread check it first.
    std::shared_ptr<int> m_AliveToken = std::make_shared<int>(0);
};
