// PEM text as openssl writes it: blocks from "-----BEGIN LABEL-----" to
// "-----END LABEL-----" around base64 lines; text between blocks (a comment,
// a blank line) is passed over. The one reader of the blocks: what a block
// holds is decoded by the platform's own code (libcrypto, Crypt32, WebCrypto).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct PemBlock {
    std::string label;  // "PUBLIC KEY", "EC PRIVATE KEY", "PRIVATE KEY", ...
    std::string text;   // the whole block, its BEGIN line to its END line
    std::string base64; // what lies between the two lines, as it stands
};

// Every block of the text, in order; nullopt when a block has no END line of
// its own label.
std::optional<std::vector<PemBlock>> ReadPemBlocks(std::string_view pem);

// The first block labelled label, blocks of other labels before it passed
// over (a key file of "openssl ecparam -genkey" starts with "EC PARAMETERS");
// nullopt when there is none or the text is not whole PEM blocks.
std::optional<PemBlock> FirstPemBlock(std::string_view pem, std::string_view label);
