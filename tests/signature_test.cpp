// Signed packages: the check of one file (its structure, its signatures and
// the seal that holds the transfer to the bytes checked), and the window's
// refusal of a package that its build does not trust.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <set>
#include <tuple>

#include "app/local_text.h"
#include "app/update_dlg.h"
#include "core/debug_log.h"
#include "package/signature.h"
#include "simulator/memory_controller.h"
#include "simulator/sim_backend.h"
#include "tests/support/forwarding_backend.h"
#include "tests/support/scripted_view.h"
#ifdef VELTRA_MAKER_SIGNING
#include "tests/support/signed_package.h"
#endif
#include "tests/support/temp_package.h"

namespace {

using testpkg::Entry;
using testpkg::Pattern;
#ifdef VELTRA_MAKER_SIGNING
using testpkg::SignedCase;
#endif

constexpr uint32_t kProductId = 0x1234;
constexpr uint32_t kImageBase = 0x01018000;
constexpr uint32_t kVersionSlot = 0x01017040;

// Two entries, the controller's second, so that a change anywhere before the
// signature is a change of what the update would use or walk over.
std::vector<Entry> Entries()
{
    return {Entry{300, 0, 0x1000, 0x9999, Pattern(70, 3)}, Entry{140, 0, kImageBase, kProductId, Pattern(100, 7)}};
}

// Packages are signed here by the makers' desktop tool's code, which the
// browser's build lacks (the page reads no private keys): there, the page's
// checks of signed packages are its browser tests, on packages the test bed
// signs.
#ifdef VELTRA_MAKER_SIGNING
class SignedPackages : public ::testing::TestWithParam<SignedCase> {};

TEST_P(SignedPackages, TheCheckSaysWhatHappenedToTheFileAndEachPolicyTakesWhatItMay)
{
    const SignedCase& c = GetParam();
    testpkg::TempDir dir;
    const std::string path = (dir.Path() / "p.dat").string();
    c.make(path, Entries());
    const auto testKey = testpkg::TestKey();
    const TrustPolicy requiring = testpkg::RequiringPolicy({testKey.get()});
    const TrustPolicy open; // a build without keys

    const PackageCheck check = CheckPackage(path, requiring);
    EXPECT_EQ(check.state, c.state);
    EXPECT_EQ(check.damage, c.damage);
    // The entries before the signatures are walked as any tool of the format
    // walks them: the controller's entry is found where it was written.
    const PackageEntryInfo* entry = check.scan.Find(kProductId);
    ASSERT_NE(entry, nullptr);
    EXPECT_EQ(entry->offset, FIRMWARE_ENTRY_HEADER_SIZE + 70);
    EXPECT_EQ(check.scan.Find(SIGNATURE_ENTRY_ID) != nullptr, c.state != SignatureState::Unsigned);

    EXPECT_EQ(check.Admitted(requiring), c.state == SignatureState::Trusted);
    EXPECT_EQ(check.Admitted(open), c.state != SignatureState::Damaged);
    // A build without keys knows no signer: a whole signed package is by an
    // unknown key there, and a damaged one is damaged all the same.
    const PackageCheck unkeyed = CheckPackage(path, open);
    if (c.state == SignatureState::Trusted) {
        EXPECT_EQ(unkeyed.state, SignatureState::UnknownSigner);
    } else if (c.damage != DamageKind::SignatureInvalid) {
        EXPECT_EQ(unkeyed.state, c.state);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedPackages, ::testing::ValuesIn(testpkg::SignedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

// A signature entry = its header and body bytes, to append to a package.
std::vector<uint8_t> SignatureEntryBytes(const std::vector<uint8_t>& body)
{
    return testpkg::Build({Entry{0, 0, 0, SIGNATURE_ENTRY_ID, body}});
}

std::vector<uint8_t> BodyOf(uint32_t formatVersion, size_t size)
{
    std::vector<uint8_t> body(size, 0x5A);
    for (size_t i = 0; i < 4 && i < size; ++i)
        body[i] = static_cast<uint8_t>(formatVersion >> (8 * i));
    return body;
}

TEST(SignatureEntries, BodiesThatCannotNameTheirFormatOrAreOfThisFormatAndAWrongSizeAreDamage)
{
    testpkg::TempDir dir;
    TrustPolicy policy;
    policy.signatureRequired = true;
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
    };
    const Case cases[] = {
        {"format version 1, shorter than a signature", BodyOf(SIGNATURE_FORMAT_VERSION, 100)},
        {"format version 1, longer than a signature", BodyOf(SIGNATURE_FORMAT_VERSION, SignatureBody::SIZE + 4)},
        {"an empty body", {}},
        {"3 bytes: no format version", {2, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = testpkg::Build(Entries());
        const std::vector<uint8_t> signature = SignatureEntryBytes(c.body);
        bytes.insert(bytes.end(), signature.begin(), signature.end());
        const std::string path = dir.Write("bad.dat", bytes);
        const PackageCheck check = CheckPackage(path, policy);
        EXPECT_EQ(check.state, SignatureState::Damaged);
        EXPECT_EQ(check.damage, DamageKind::SignatureMalformed);
    }
}

#ifdef VELTRA_MAKER_SIGNING
// A maker may add a signature of a later format beside one of this format:
// this build lists it and passes over it. Alone it makes nothing trusted.
TEST(SignatureEntries, AnEntryOfAnotherFormatVersionIsListedAndPassedOver)
{
    testpkg::TempDir dir;
    const auto testKey = testpkg::TestKey();
    const TrustPolicy requiring = testpkg::RequiringPolicy({testKey.get()});
    const TrustPolicy open;
    struct Case {
        const char* name;
        std::vector<uint32_t> versions; // the later-format entries, in order
        bool signedAfter;               // then a signature of this format by the test key
        SignatureState state;
    };
    const Case cases[] = {
        {"one of version 2 alone", {2}, false, SignatureState::UnknownSigner},
        {"two of later versions alone", {2, 0x100}, false, SignatureState::UnknownSigner},
        {"version 2, then a signature this build verifies", {2}, true, SignatureState::Trusted},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<uint8_t> bytes = testpkg::Build(Entries());
        for (size_t i = 0; i < c.versions.size(); ++i) {
            // Of any size: a later format may be longer or shorter.
            const std::vector<uint8_t> entry = SignatureEntryBytes(BodyOf(c.versions[i], i == 0 ? 200 : 40));
            bytes.insert(bytes.end(), entry.begin(), entry.end());
        }
        const std::string path = dir.Write("later.dat", bytes);
        if (c.signedAfter)
            testpkg::Sign(path, *testKey);
        const PackageCheck check = CheckPackage(path, requiring);
        EXPECT_EQ(check.state, c.state);
        EXPECT_EQ(check.damage, DamageKind::None);
        ASSERT_EQ(check.signatures.size(), c.versions.size() + (c.signedAfter ? 1 : 0));
        for (size_t i = 0; i < c.versions.size(); ++i) {
            EXPECT_EQ(check.signatures[i].formatVersion, c.versions[i]);
            EXPECT_FALSE(check.signatures[i].verified);
        }
        EXPECT_EQ(check.Admitted(requiring), c.state == SignatureState::Trusted);
        EXPECT_TRUE(check.Admitted(open)) << "a build without keys takes it as any signed package";
    }
}
#endif

// The check's walk, made as the bytes stream past, and the scan's, made by
// seeking from header to header, find the same entries and the same fault in
// every damaged package the tests keep.
TEST(SignatureEntries, TheCheckWalksEveryDamagedPackageAsTheScanDoes)
{
    const std::filesystem::path folder = std::filesystem::path(VELTRA_TEST_DATA_DIR) / "malformed";
    int seen = 0;
    for (const auto& file : std::filesystem::directory_iterator(folder)) {
        if (file.path().extension() != ".dat")
            continue;
        ++seen;
        SCOPED_TRACE(file.path().filename().string());
        const PackageScan scan = ScanPackage(file.path().string());
        const PackageCheck check = CheckPackage(file.path().string(), TrustPolicy{});
        ASSERT_EQ(check.scan.entries.size(), scan.entries.size());
        for (size_t i = 0; i < scan.entries.size(); ++i) {
            EXPECT_EQ(check.scan.entries[i].offset, scan.entries[i].offset);
            EXPECT_EQ(check.scan.entries[i].header.Id, scan.entries[i].header.Id);
            EXPECT_EQ(check.scan.entries[i].imageWhole, scan.entries[i].imageWhole);
        }
        ASSERT_EQ(check.scan.fault.has_value(), scan.fault.has_value());
        if (scan.fault) {
            EXPECT_EQ(check.scan.fault->kind, scan.fault->kind);
            EXPECT_EQ(check.scan.fault->offset, scan.fault->offset);
            EXPECT_EQ(check.scan.fault->bytesLeft, scan.fault->bytesLeft);
        }
        EXPECT_EQ(check.state, SignatureState::Unsigned);
    }
    EXPECT_GE(seen, 9) << "the damaged packages were not found";
}

#ifdef VELTRA_MAKER_SIGNING
// A controller that reports the signature entries' Id as its own is offered
// no image: the search passes over signatures.
TEST(SignatureEntries, AreNeverAnImage)
{
    testpkg::TempDir dir;
    const std::string path = (dir.Path() / "p.dat").string();
    testpkg::detail::SignedBy(path, Entries(), {testpkg::TestKey});
    VirtualClock clock;
    sim::SimBackend backend{clock};
    UpdateSession session{backend};
    session.bMemoryProtocol = 1;
    session.deviceInfo.ProductId = SIGNATURE_ENTRY_ID;
    EXPECT_EQ(PlanOffer(session, path), OfferEnd::NoEntry);
    EXPECT_FALSE(session.updateJob.PackageFile.IsOpen());
}

#endif

// The seal: once checked, every read must find the bytes the check read, in
// any block, however late the change.
TEST(PackageSeal, AChangeInAnyBlockAfterTheCheckFailsThatBlocksReadsOnly)
{
    testpkg::TempDir dir;
    constexpr size_t kBlock = CPackageFile::SEAL_BLOCK;
    std::vector<uint8_t> image = Pattern(2 * kBlock + 100, 5);
    const std::string path = dir.Write("p.dat", {Entry{140, 0, kImageBase, kProductId, image}});
    CPackageFile file;
    ASSERT_TRUE(file.Open(path));
    ASSERT_EQ(CheckPackage(file, TrustPolicy{}).state, SignatureState::Unsigned);
    ASSERT_TRUE(file.Sealed());

    // Another program changes one byte of the last block. (Windows does not
    // let it: a package is open with read sharing only. Its reads then stay
    // whole.)
    const bool changed = testpkg::WriteAt(path, 2 * kBlock + 10, "\x5a", 1);
#ifdef _WIN32
    EXPECT_FALSE(changed);
#else
    ASSERT_TRUE(changed);
#endif
    uint8_t bytes[64];
    ASSERT_TRUE(file.Seek(kBlock - 32));
    ASSERT_EQ(file.Read(bytes, sizeof bytes), 64) << "across the first two blocks, both unchanged";
    EXPECT_EQ(bytes[32], image[kBlock - FIRMWARE_ENTRY_HEADER_SIZE]);
    EXPECT_FALSE(file.Changed());
    ASSERT_TRUE(file.Seek(2 * kBlock));
    EXPECT_EQ(file.Read(bytes, sizeof bytes), changed ? -1 : 64);
    EXPECT_EQ(file.Changed(), changed);

    // A closed file is unsealed; opened and checked again it is whole.
    file.Close();
    EXPECT_FALSE(file.Sealed());
    ASSERT_TRUE(file.Open(path));
    CheckPackage(file, TrustPolicy{});
    ASSERT_TRUE(file.Seek(2 * kBlock));
    EXPECT_EQ(file.Read(bytes, sizeof bytes), 64);
}

// The check holds one block at a time, so a package past 2 GiB (sparse here)
// is checked and read like any other. Not in the browser's build: its file
// layer under node loses positions past 2 GiB.
#ifndef __EMSCRIPTEN__
TEST(PackageSeal, PackagesLargerThan2GiBAreCheckedAndReadPastTheLimit)
{
    testpkg::TempDir dir;
    const std::string path = (dir.Path() / "large.dat").string();
    const std::optional<int64_t> written = testpkg::WriteLargeSparsePackage(path);
    if (!written)
        GTEST_SKIP() << "no sparse file of 2.25 GiB on this file system";
    const int64_t secondOffset = *written;
    CPackageFile file;
    ASSERT_TRUE(file.Open(path));
    const PackageCheck check = CheckPackage(file, TrustPolicy{});
    EXPECT_TRUE(check.scan.Sound());
    ASSERT_NE(check.scan.Find(0xB), nullptr);
    EXPECT_EQ(check.scan.Find(0xB)->offset, secondOffset);
    uint8_t bytes[4];
    ASSERT_TRUE(file.Seek(static_cast<uint64_t>(secondOffset) + 28));
    ASSERT_EQ(file.Read(bytes, 4), 4);
    EXPECT_EQ(std::string(bytes, bytes + 4), "wxyz");
}
#endif

// Every policy knows the test key, marked simulated-only, after the maker
// keys; a build whose maker keys cannot all be read knows none at all.
TEST(BuildTrust, ThePolicyKnowsTheMakerKeysAndTheTestKeyAsSimulatedOnly)
{
    const std::string makerPem = "-----BEGIN PUBLIC KEY-----\n"
                                 "MFkwEwYHKoZIzj0CAQYIKoZIzj0DAQcDQgAEweBV9nl82j4MW4+PT7B99Kj1ZL7S\n"
                                 "Sj42LSI/BFISLef2aSmCQaacb26O6koAS/Ye/EX88gsIghsmWnfwqijtLA==\n"
                                 "-----END PUBLIC KEY-----\n";
    const std::optional<std::vector<crypto::P256PublicKey>> maker = PublicKeysFromPem(makerPem);
    const std::optional<std::vector<crypto::P256PublicKey>> test = PublicKeysFromPem(TestMakerKeyPem());
    ASSERT_TRUE(maker && maker->size() == 1 && test && test->size() == 1);
    for (const bool simulated : {false, true}) {
        const TrustPolicy policy = TrustPolicyFromPem(makerPem, TestMakerKeyPem(), simulated);
        EXPECT_EQ(policy.simulatedController, simulated);
        EXPECT_TRUE(policy.signatureRequired);
        ASSERT_EQ(policy.keys.size(), 2u);
        EXPECT_EQ(policy.Find(crypto::KeyId(maker->front())), &policy.keys[0]);
        EXPECT_FALSE(policy.keys[0].simulatedOnly);
        EXPECT_EQ(policy.Find(crypto::KeyId(test->front())), &policy.keys[1]);
        EXPECT_TRUE(policy.keys[1].simulatedOnly);
    }
    const TrustPolicy keyless = TrustPolicyFromPem("", TestMakerKeyPem(), false);
    EXPECT_FALSE(keyless.signatureRequired);
    ASSERT_EQ(keyless.keys.size(), 1u);
    EXPECT_TRUE(keyless.keys[0].simulatedOnly);
    const TrustPolicy unreadable = TrustPolicyFromPem(
        makerPem + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n", TestMakerKeyPem(), true);
    EXPECT_TRUE(unreadable.signatureRequired);
    EXPECT_TRUE(unreadable.keys.empty());
}

// ---- the keys a desktop build trusts ----
#ifdef VELTRA_MAKER_SIGNING

// What each build takes, for a real and for a simulated controller: a build
// without maker keys, one with a maker key, and one whose keys cannot be read.
TEST(BuildTrust, EachBuildTakesWhatItMayForARealAndASimulatedController)
{
    using Key = std::unique_ptr<crypto::P256PrivateKey> (*)();
    const std::string makerPem = testpkg::ReadText(std::string(VELTRA_TEST_DATA_DIR) + "/keys/other-maker-key.pub.pem");
    const std::string testPem = TestMakerKeyPem();
    const std::string unreadablePem = makerPem + "-----BEGIN PUBLIC KEY-----\nAAAA\n-----END PUBLIC KEY-----\n";
    struct Package {
        const char* name;
        std::vector<Key> signers;
        bool flipS = false; // one byte of the last signature's s changed
    };
    const Package packages[] = {
        {"maker key", {testpkg::OtherKey}},
        {"test key", {testpkg::TestKey}},
        {"maker and test key", {testpkg::OtherKey, testpkg::TestKey}},
        {"unknown key", {testpkg::ThirdKey}},
        {"unsigned", {}},
        {"test key, s changed", {testpkg::TestKey}, true},
    };
    using S = SignatureState;
    struct Build {
        const char* name;
        std::string pem;
        // per package, in order: the state, and whether a real / a simulated controller takes it
        std::vector<std::tuple<S, bool, bool>> expected;
    };
    const Build builds[] = {
        {"without keys",
         "",
         {{S::UnknownSigner, true, true},
          {S::SimulatedOnly, false, true},
          {S::SimulatedOnly, false, true},
          {S::UnknownSigner, true, true},
          {S::Unsigned, true, true},
          {S::Damaged, false, false}}},
        {"with a maker key",
         makerPem,
         {{S::Trusted, true, true},
          {S::SimulatedOnly, false, true},
          {S::Trusted, true, true},
          {S::UnknownSigner, false, false},
          {S::Unsigned, false, false},
          {S::Damaged, false, false}}},
        // It knows no key, the test key neither: it takes nothing.
        {"whose keys cannot be read",
         unreadablePem,
         {{S::UnknownSigner, false, false},
          {S::UnknownSigner, false, false},
          {S::UnknownSigner, false, false},
          {S::UnknownSigner, false, false},
          {S::Unsigned, false, false},
          {S::UnknownSigner, false, false}}},
    };
    testpkg::TempDir dir;
    std::vector<std::string> paths;
    for (const Package& p : packages) {
        const std::string path = (dir.Path() / (std::to_string(paths.size()) + ".dat")).string();
        testpkg::detail::SignedBy(path, Entries(), p.signers);
        if (p.flipS)
            testpkg::detail::Flip(path, -10);
        paths.push_back(path);
    }
    for (const Build& build : builds) {
        const TrustPolicy real = TrustPolicyFromPem(build.pem, testPem, false);
        const TrustPolicy simulated = TrustPolicyFromPem(build.pem, testPem, true);
        for (size_t i = 0; i < paths.size(); ++i) {
            SCOPED_TRACE(std::string(build.name) + ", " + packages[i].name);
            const auto [state, realTakes, simulatedTakes] = build.expected[i];
            const PackageCheck forReal = CheckPackage(paths[i], real);
            const PackageCheck forSimulated = CheckPackage(paths[i], simulated);
            EXPECT_EQ(forReal.state, state);
            EXPECT_EQ(forSimulated.state, state);
            EXPECT_EQ(forReal.Admitted(real), realTakes);
            EXPECT_EQ(forSimulated.Admitted(simulated), simulatedTakes);
        }
    }
}

// This build's own policy (BuildTrustPolicy over the keys compiled in): the
// demo package is taken for a simulated controller and never for a real one.
TEST(BuildTrust, ThisBuildTakesTheDemoPackageForASimulatedControllerOnly)
{
    const std::string demo = std::string(VELTRA_TEST_DATA_DIR) + "/../../examples/demo.dat";
    const TrustPolicy real = BuildTrustPolicy(false);
    const TrustPolicy simulated = BuildTrustPolicy(true);
    const PackageCheck forReal = CheckPackage(demo, real);
    EXPECT_EQ(forReal.state, SignatureState::SimulatedOnly);
    EXPECT_FALSE(forReal.Admitted(real));
    EXPECT_TRUE(CheckPackage(demo, simulated).Admitted(simulated));
}

#endif

// ---- the window: a package refused for its signature sends nothing ----
#ifdef VELTRA_MAKER_SIGNING

class SignedUpdate : public ::testing::TestWithParam<SignedCase> {
protected:
    void SetUp() override
    {
        controller->SetProductId(kProductId);
        controller->PokeWord(kVersionSlot, 130);
        backend.Plug(MAKER_VENDOR_ID, 0x3208, controller);
        ASSERT_EQ(1, dlg.OnInitDialog());
        view.ClearHistory();
        requestsBefore = controller->Requests().size();
    }

    void RunUpdate(const std::string& package)
    {
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }

    VirtualClock clock;
    sim::SimBackend backend{clock};
    ScriptedView view;
    std::shared_ptr<sim::MemoryController> controller = std::make_shared<sim::MemoryController>();
    testpkg::TempDir dir;
    DebugCapture capture;
    CUpdateDlg dlg{view, backend, clock};
    size_t requestsBefore = 0;
};

TEST_P(SignedUpdate, OnlyATrustedPackageReachesTheControllerAndTheWindowSaysWhy)
{
    const SignedCase& c = GetParam();
    const auto testKey = testpkg::TestKey();
    dlg.m_Session.trust = testpkg::RequiringPolicy({testKey.get()});
    const std::string path = (dir.Path() / "p.dat").string();
    c.make(path, Entries());
    RunUpdate(path);

    const std::vector<ShownMessage> messages = view.Messages();
    ASSERT_FALSE(messages.empty());
    if (c.state == SignatureState::Trusted) {
        EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::Updated);
        EXPECT_EQ(controller->Memory(kImageBase, 100), Pattern(100, 7));
        return;
    }
    EXPECT_TRUE(controller->RequestsOf(CMD_ERASE, requestsBefore).empty());
    EXPECT_TRUE(controller->RequestsOf(CMD_WRITE_IMAGE, requestsBefore).empty());
    EXPECT_EQ(controller->Requests().size(), requestsBefore) << "nothing at all was sent";
    EXPECT_EQ(messages.size(), 1u) << "the refusal, and no confirmation";
    const TrustRefusal why = c.state == SignatureState::Unsigned        ? TrustRefusal::Unsigned
                             : c.state == SignatureState::UnknownSigner ? TrustRefusal::UnknownSigner
                                                                        : TrustRefusal::Damaged;
    const std::string keyId =
        why == TrustRefusal::UnknownSigner ? KeyIdText(crypto::KeyId(testpkg::OtherKey()->PublicKey())) : "";
    EXPECT_EQ(messages[0].text, PackageRefusedText(why, keyId));
    // The debug output keeps a trace of the refusal, once.
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "package refused for its signature\n"), 1);
    EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::OfferEnded);
    EXPECT_FALSE(dlg.m_UpdateJob.PackageFile.IsOpen());
    EXPECT_TRUE(view.ButtonEnabled()) << "the user may pick another package";
}

INSTANTIATE_TEST_SUITE_P(Cases, SignedUpdate, ::testing::ValuesIn(testpkg::SignedCases()),
                         [](const auto& info) { return std::string(info.param.name); });

#endif

// The simulated devices, as the window sees a plugged-in controller: not
// simulated.
class RealLookingBackend final : public ForwardingBackend {
public:
    using ForwardingBackend::ForwardingBackend;
    bool Simulated() const override { return false; }
};

// The window with the build's own trust and a controller that is not
// simulated: the demo package, and a package that cannot be read through,
// are refused in a box of their own, and nothing is sent.
class RealControllerWindow : public ::testing::Test {
protected:
    void SetUp() override
    {
        controller->PokeWord(MEMORY_MAP_3009_VERSION_SLOT, 130);
        simulated.Plug(MAKER_VENDOR_ID, 0x3208, controller);
        ASSERT_EQ(1, dlg.OnInitDialog());
        ASSERT_FALSE(dlg.m_Session.trust.simulatedController);
        requestsBefore = controller->Requests().size();
    }
    void RunUpdate(const std::string& package)
    {
        view.QueueFile(package);
        view.QueueAnswer(MessageAnswer::Ok);
        dlg.OnUsbUpdateClicked();
        dlg.WaitForWorker();
    }
    void ExpectRefusedWith(OfferEnd offer, const std::string& text)
    {
        EXPECT_EQ(dlg.m_Session.lastOffer, offer);
        EXPECT_EQ(dlg.m_Session.lastRun.end, RunEnd::OfferEnded);
        const std::vector<ShownMessage> messages = view.Messages();
        ASSERT_EQ(messages.size(), 1u) << "the refusal, and no confirmation";
        EXPECT_EQ(messages[0].text, text);
        EXPECT_EQ(controller->Requests().size(), requestsBefore) << "nothing at all was sent";
        EXPECT_EQ(controller->Word(MEMORY_MAP_3009_VERSION_SLOT), 130u);
        EXPECT_TRUE(view.ButtonEnabled()) << "the user may pick another package";
    }

    VirtualClock clock;
    sim::SimBackend simulated{clock};
    RealLookingBackend backend{simulated};
    ScriptedView view;
    std::shared_ptr<sim::MemoryController> controller =
        std::make_shared<sim::MemoryController>(sim::MemoryController::Config{0x3009});
    DebugCapture capture;
    CUpdateDlg dlg{view, backend, clock};
    size_t requestsBefore = 0;
};

TEST_F(RealControllerWindow, TheDemoPackageIsRefusedInBothLanguages)
{
    for (const uint16_t language : {LANG_EN_US, LANG_ZH_CN}) {
        SetUiLanguageOverride(language);
        view.ClearHistory();
        RunUpdate(std::string(VELTRA_TEST_DATA_DIR) + "/../../examples/demo.dat");
        ExpectRefusedWith(OfferEnd::SimulatedOnly, PackageRefusedText(TrustRefusal::SimulatedOnly, ""));
    }
    SetUiLanguageOverride(std::nullopt);
}

#ifdef __linux__
// A file whose reads end before its length: sysfs gives every attribute a
// length of 4096 bytes and reads only its few.
TEST_F(RealControllerWindow, APackageThatCannotBeReadThroughIsARefusalOfItsOwn)
{
    const std::string path = "/sys/devices/system/cpu/online";
    ASSERT_EQ(CheckPackage(path, TrustPolicy{}).damage, DamageKind::Unreadable) << "the fixture reads through";
    RunUpdate(path);
    ExpectRefusedWith(OfferEnd::PackageUnreadable, PackageRefusedText(TrustRefusal::Unreadable, ""));
    const std::vector<std::string> lines = capture.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "package could not be read through\n"), lines.end());
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "package refused for its signature\n"), lines.end());
}
#endif

TEST(PackageRefusedText, SaysWhatIsWrongInBothLanguages)
{
    for (const uint16_t language : {LANG_EN_US, LANG_ZH_CN}) {
        SetUiLanguageOverride(language);
        const std::string unsignedText = PackageRefusedText(TrustRefusal::Unsigned, "");
        const std::string unknown = PackageRefusedText(TrustRefusal::UnknownSigner, "0123456789abcdef");
        const std::string damaged = PackageRefusedText(TrustRefusal::Damaged, "");
        const std::string demo = PackageRefusedText(TrustRefusal::SimulatedOnly, "");
        const std::string unreadable = PackageRefusedText(TrustRefusal::Unreadable, "");
        const std::string laterFormat = PackageRefusedText(TrustRefusal::UnknownSigner, "");
        const std::set<std::string> all{unsignedText, unknown, damaged, demo, unreadable, laterFormat};
        EXPECT_EQ(all.size(), 6u) << "each refusal has words of its own";
        EXPECT_NE(unknown.find("0123456789abcdef"), std::string::npos);
        // A key id that no key verified is a claim.
        EXPECT_NE(unknown.find(language == LANG_ZH_CN ? "声称" : "claims to be signed by key ID"), std::string::npos);
        EXPECT_NE(unknown.find(language == LANG_ZH_CN ? "未经验证" : "not verified"), std::string::npos);
        EXPECT_NE(demo.find(language == LANG_ZH_CN ? "演示" : "demo package"), std::string::npos);
        EXPECT_NE(demo.find(language == LANG_ZH_CN ? "模拟手柄" : "simulated controller only"), std::string::npos);
        EXPECT_EQ(unreadable.find(language == LANG_ZH_CN ? "签名" : "signed"), std::string::npos)
            << "a read error says nothing of a signature";
        EXPECT_EQ(damaged.find("signed by a key") != std::string::npos, false);
        EXPECT_EQ(language == LANG_ZH_CN, unsignedText.find("固件包") != std::string::npos);
    }
    SetUiLanguageOverride(std::nullopt);
}

} // namespace
