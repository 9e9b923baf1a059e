// Localised texts: 18 texts in Simplified Chinese (ids 129..146) and English
// (ids 238..255); exactly language id 0x0804 selects the Chinese block.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device/hid_backend.h"
#include "resources/string_table.h"

constexpr uint16_t LANG_ZH_CN = 0x0804;
constexpr uint16_t LANG_EN_US = 0x0409;

// The text in the user's language, chosen at each call; "" when the table
// has no such id (a value outside the names).
std::string LoadLocalText(TextId text);
// The string-table entry with that id (UTF-8); "" when there is none. On
// Windows it is read from the program's STRINGTABLE resource (link the
// compiled resource script into every program that shows texts).
std::string LoadStringById(int id);
// The Windows-style language id for a POSIX locale name ("zh_CN.UTF-8" -> 0x0804,
// "en_US" -> 0x0409, "C" -> 0x0409, ...).
uint16_t LanguageIdFromLocale(const std::string& locale);
// The user's interface language: the override when set, else the system's:
// on Windows GetUserDefaultUILanguage(), elsewhere from LC_ALL, LC_MESSAGES,
// LANG (the first that is set and not empty). Named apart from the Windows
// call, which windows.h declares with C linkage.
uint16_t UserUiLanguage();
// The system's setting alone, as UserUiLanguage reads it (one file per
// platform: local_text_win32.cpp, local_text_posix.cpp).
uint16_t SystemUiLanguage();
// Forces the language (front ends' --lang); std::nullopt restores the locale rule.
void SetUiLanguageOverride(std::optional<uint16_t> languageId);

// The message for a chosen package whose name cannot be used as it is (it
// holds an unpaired surrogate, so it has no exact UTF-8 form), in the user's
// language. shownName: the name as it can be shown (damaged characters as
// U+FFFD), so that the user can find the file.
std::string UnusableFileNameText(const std::string& shownName);

// Which other copies the lock on a controller keeps out, and so which copy
// the "in use" words may name: a desktop copy's lock is seen by the other
// desktop copies on this computer only, a page's by the other tabs of this
// page in the same browser only (neither sees the other's).
enum class InUseScope { ThisComputer, ThisBrowser };

// The message for a controller that another copy of the tool within scope
// talks to now, in the user's language: this copy sent it nothing, and tries
// again at the next press of the button or when the controller is plugged in
// again.
std::string ControllerInUseText(const std::string& path, InUseScope scope);

// The message for a controller whose node other programs have open (each
// named with its pid), in the user's language: this copy sent it nothing;
// close them and press the button again.
std::string ControllerHeldText(const std::string& path, const std::vector<NodeHolder>& holders);

// The message for a package refused before anything was sent for what the
// file is (PackageUnsigned, UnknownSigner, PackageDamaged, SimulatedOnly,
// PackageUnreadable), in the user's language: what is wrong with the file,
// that nothing was sent, and what to do. keyId: the key id that the
// package's signature names, as KeyIdText gives it (UnknownSigner; empty when
// it names none that this build can read). A key id no key of this build
// verified is a claim, and is said to be one.
enum class TrustRefusal { Unsigned, UnknownSigner, Damaged, SimulatedOnly, Unreadable };
std::string PackageRefusedText(TrustRefusal why, const std::string& keyId);
