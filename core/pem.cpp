/*
 * Cuts PEM text into labelled blocks by searching for the marker strings, without decoding the
 * base64. FirstPemBlock picks from the full result of ReadPemBlocks, so a broken block anywhere,
 * even after the wanted one, gives nullopt.
 */
#include "core/pem.h"

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kDashes = "-----";

} // namespace

std::optional<std::vector<PemBlock>> ReadPemBlocks(std::string_view pem)
{
    std::vector<PemBlock> blocks;
    for (size_t start = pem.find(kBegin); start != std::string_view::npos; start = pem.find(kBegin, start)) {
        const size_t labelStart = start + kBegin.size();
        // For "-----BEGIN PUBLIC KEY-----" at 0, the label runs from 11 to 21 and the body starts
        // at 26.
        const size_t labelEnd = pem.find(kDashes, labelStart);
        if (labelEnd == std::string_view::npos)
            return std::nullopt;
        PemBlock block;
        block.label = std::string(pem.substr(labelStart, labelEnd - labelStart));
        const std::string endLine = "-----END " + block.label + "-----";
        const size_t bodyStart = labelEnd + kDashes.size();
        const size_t bodyEnd = pem.find(endLine, bodyStart);
        if (bodyEnd == std::string_view::npos)
            return std::nullopt;
        block.base64 = std::string(pem.substr(bodyStart, bodyEnd - bodyStart));
        const size_t end = bodyEnd + endLine.size();
        block.text = std::string(pem.substr(start, end - start));
        blocks.push_back(std::move(block));
        // The next search starts past the END line, so a BEGIN marker inside this block's body
        // never opens a block.
        start = end;
    }
    return blocks;
}

std::optional<PemBlock> FirstPemBlock(std::string_view pem, std::string_view label)
{
    std::optional<std::vector<PemBlock>> blocks = ReadPemBlocks(pem);
    if (!blocks)
        return std::nullopt;
    for (PemBlock& block : *blocks) {
        if (block.label == label)
            return std::move(block);
    }
    return std::nullopt;
}
