// CUpdateDlg: the update window's logic. It owns the session of its controller
// (the channel, the package and the records of the update) and the two
// protocol engines that work on it, runs start-up and device events on the
// window's thread, starts one worker per update, and offers the window
// operations that the workers call from their own thread, turning what they
// report into the window's texts. The look of the window is a View.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "app/access_hint.h"
#include "app/device_event_relay.h"
#include "app/local_text.h"
#include "app/view.h"
#include "core/clock.h"
#include "core/version_word.h"
#include "device/chid.h"
#include "package/package.h"
#include "protocol/memory_protocol.h"
#include "update/memory_engine.h"
#include "update/packet_engine.h"
#include "update/update_session.h"
#include "update/update_ui.h"

class CUpdateDlg : public UpdateUi {
public:
    CUpdateDlg(View& view, HidBackend& backend, Clock& clock = DefaultClock());
    virtual ~CUpdateDlg();
    CUpdateDlg(const CUpdateDlg&) = delete;
    CUpdateDlg& operator=(const CUpdateDlg&) = delete;

    // ---- window (window thread unless noted) ----
    // Each of these handlers may show a message box; device events that come
    // in while one runs wait until it has returned (see DeliverDeviceEvents).
    int OnInitDialog();
    int OnDeviceChange(uint32_t eventCode, const void* eventData = nullptr);
    void OnUsbUpdateClicked();
    void QueryDeviceVersion();
    // Any thread:
    void RefreshDeviceState() override;
    void ShowDeviceVersion(uint32_t versionWord) override;
    void StopUpdate() override;
    void ReportUpdateFailure() override;
    void SetProgressPercent(uint32_t percent) override;
    void EnableUpdateButton(bool enable) override;
    void ShowDoneText(bool show) override;
    // "\n %s \n" with text 4, and text 11 (also as a debug line).
    void ShowUpdateSucceeded() override;
    void ShowNotInBootMode() override;
    // A message box owned by the window (caption text 6 unless given).
    MessageAnswer ShowMessage(const std::string& text, MessageButtons buttons = MessageButtons::Ok);

    // Ends a running worker before the window goes: sets bStop, makes view
    // calls return at once (the view's part) and joins. Window thread.
    void Close();
    bool IsClosing() const override { return m_Closing.load(); }
    // True from the start of a worker until it has done its last step.
    bool IsUpdateRunning() const { return m_WorkerActive.load(); }
    // Window thread: waits for the worker to end, then acts on the device
    // events that arrived meanwhile.
    void WaitForWorker();
    // The way into OnDeviceChange for a window's device-change messages: the
    // codes are handled in arrival order, each once no handler of this
    // window is running any more (not inside the message box of another).
    void DeliverDeviceEvents(std::span<const uint32_t> codes) { m_DeviceEvents.Deliver(codes); }
    // How many delivered codes wait for a handler to return.
    size_t WaitingDeviceEvents() const { return m_DeviceEvents.Waiting(); }

    // ---- update offer: the file dialog and the confirmation (worker thread) ----
    int OfferUpdate() override;
    // The box for a package refused for what the file is: its signature, the
    // demo, a read error (nothing for other ends).
    void ShowTrustRefusal(OfferEnd planned);

    // ---- the protocols' operations, carried out by the session's engines ----
    int SendMemoryCommand(uint16_t command, uint32_t address, uint32_t regionSize, const uint8_t* data, uint32_t length,
                          bool withCrc)
    {
        return m_Memory.SendMemoryCommand(command, address, regionSize, data, length, withCrc);
    }
    bool IsMemoryAck(uint32_t readResult, uint16_t command) { return m_Memory.IsMemoryAck(readResult, command); }
    int ReadDeviceMemory(uint8_t* dest, uint32_t length, uint32_t address)
    {
        return m_Memory.ReadDeviceMemory(dest, length, address);
    }
    int ReadProductId(uint8_t* dest, uint32_t length) { return m_Memory.ReadProductId(dest, length); }
    int EraseDeviceMemory(uint32_t address, uint32_t size) { return m_Memory.EraseDeviceMemory(address, size); }
    int WriteDeviceMemory(const uint8_t* data, uint32_t address, uint32_t length, uint32_t regionSize, bool imagePiece)
    {
        return m_Memory.WriteDeviceMemory(data, address, length, regionSize, imagePiece);
    }
    int SendFinish() { return m_Memory.SendFinish(); }
    int SendFinishOnce() { return m_Memory.SendFinishOnce(); }
    int WriteVersionWord(uint32_t versionSlot, uint32_t versionWord)
    {
        return m_Memory.WriteVersionWord(versionSlot, versionWord);
    }
    void ConnectMemoryDevice() { m_Memory.ConnectMemoryDevice(); }
    void MemoryUpdateThread() { m_Memory.MemoryUpdateThread(); }
    void SendFirmwareInfo(const ImageJob& image) { m_Packet.SendFirmwareInfo(image); }
    void SendFirmwareData(const uint8_t* data, int count) { m_Packet.SendFirmwareData(data, count); }
    bool ParseIdentification(const uint8_t* body) { return m_Packet.ParseIdentification(body); }
    void QueryPacketVersion() { m_Packet.QueryPacketVersion(); }
    void ReceiveFrame() { m_Packet.ReceiveFrame(); }
    void DispatchFrame(const uint8_t* frame) { m_Packet.DispatchFrame(frame); }
    void HandleFirmwareReply(const uint8_t* body) { m_Packet.HandleFirmwareReply(body); }
    void Usb_UpdateThread() { m_Packet.Usb_UpdateThread(); }

    View& GetView() { return m_View; }
    Clock& GetClock() { return m_Clock; }
    // Raised when the window closes: every protocol wait of this window ends.
    const WakeSignal& Wake() const override { return m_Wake; }

    // The controller's session, and the window's names for its parts.
    UpdateSession m_Session;
    CHid& m_Hid = m_Session.hid;
    UpdateJob& m_UpdateJob = m_Session.updateJob;
    DeviceInfo& m_DeviceInfo = m_Session.deviceInfo;
    uint32_t& m_dwImageBase = m_Session.dwImageBase;
    uint32_t& m_dwVersionSlot = m_Session.dwVersionSlot;
    // Where the fix for a controller that cannot be opened looks for the udev rule.
    UdevRulePlaces m_RulePlaces = DefaultUdevRulePlaces();
    // The system under the browser, for a refusal the browser does not explain (the page sets it).
    BrowserHost m_BrowserHost = BrowserHost::Linux;
    // Which other copies this one's lock keeps out, as its "in use" box names
    // them (the page sets it).
    InUseScope m_InUseScope = InUseScope::ThisComputer;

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
    // Opens the channel (m_Hid.Open). When it does not open, the controller
    // is not left claimed, and one that another copy of the tool talks to,
    // or that another program has open, is told of (once per handler).
    // Window thread.
    bool OpenChannel();

    View& m_View;
    Clock& m_Clock;
    std::thread m_Worker;
    std::atomic<bool> m_WorkerActive{false};
    std::atomic<bool> m_Closing{false};
    // Device events that arrived while a worker ran, acted on when it has
    // ended. Window thread only.
    struct DeferredDeviceEvents {
        bool removal = false;
        bool treeChange = false;
        bool arrival = false;
    } m_Deferred;
    // A worker was started whose end the window has not acted on yet (after
    // an update, the title takes the new version). Window thread only.
    bool m_RunToConclude = false;
    // The channel's path when the controller's facts (version, product id,
    // memory map) were last asked for; "" before any query opened it.
    std::string m_QueriedDevicePath;
    // Controllers that cannot be opened and of which the user has been told.
    std::vector<std::string> m_ToldAccessPaths;
    // The current press or device event has told that another copy of the
    // tool talks to the controller. Window thread only.
    bool m_InUseTold = false;
    WakeSignal m_Wake;
    MemoryEngine m_Memory{m_Session, m_Clock, *this};
    PacketEngine m_Packet{m_Session, m_Clock, *this};
    // Device events wait here while a handler runs; none is handed over once
    // the window is closing.
    DeviceEventRelay m_DeviceEvents{[this](uint32_t code) {
        if (!IsClosing())
            OnDeviceChange(code);
    }};
    // Expires with the object: tasks posted to the window thread check it first.
    std::shared_ptr<int> m_AliveToken = std::make_shared<int>(0);
};
