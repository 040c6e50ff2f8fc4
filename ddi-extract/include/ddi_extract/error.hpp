// The import's one error type with the sentences the set-up wizard shows, and
// its progress stages.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "veltrani/platform/os_error.hpp"
#include "veltrani/result.hpp"

namespace ddi_extract {

enum class ExtractStage : std::uint8_t {
    OpeningDownload = 0,
    ScanningXcode = 1,
    ExtractingImage = 2,
    ReadingImage = 3,
    SavingImage = 4,
};

// Called synchronously on the importing thread, once per stage reached.
using ExtractProgress = std::function<void(ExtractStage)>;

// Decoded sizes that the formats leave unbounded are capped here.
inline constexpr std::uint64_t kMaxInflatedToc = 256ull << 20;
inline constexpr std::uint64_t kMaxDecodedChunk = 256ull << 20;
// The disk a UDIF image is rebuilt into is held whole in memory; the
// developer image's disk is a few tens of MB.
inline constexpr std::uint64_t kMaxDiskImage = 1ull << 30;

struct DdiExtractError {
    enum class Kind : std::uint8_t {
        Truncated = 0,           // text: what was being read
        NotXar = 1,
        EmptyFile = 2,
        IncompleteDownload = 3,  // first: bytes missing
        NotUdif = 4,
        NoXmlBlockMap = 5,
        BadBlkx = 6,
        UnsupportedRun = 7,      // text: the kind's label
        RunLength = 8,           // first: expected, second: got
        Decompress = 9,          // text
        NotPbzx = 10,
        PbzxChunkTooLarge = 11,  // first: declared length
        BadCpio = 12,
        Xml = 13,                // text
        BadCatalog = 14,
        ForkTooFragmented = 15,
        NotHfsPlus = 16,
        Plist = 17,              // text
        MemberMissing = 18,      // text: what is missing
        ImageNotInXcode = 19,
        UnknownInput = 20,
        Io = 21,                 // text: the system error's display text
        TocTooLarge = 22,        // the inflated table of contents passed kMaxInflatedToc
        ChunkDecodesTooLarge = 23,  // one xz chunk decoded past kMaxDecodedChunk
        DiskImageTooLarge = 24,     // first: the disk size the trailer declares, past kMaxDiskImage
    };

    Kind kind = Kind::Io;
    std::string text;
    std::uint64_t first = 0;
    std::uint64_t second = 0;

    static DdiExtractError of(Kind k) { return DdiExtractError{k, {}, 0, 0}; }
    static DdiExtractError truncated(std::string what) { return {Kind::Truncated, std::move(what), 0, 0}; }
    static DdiExtractError incomplete_download(std::uint64_t missing) {
        return {Kind::IncompleteDownload, {}, missing, 0};
    }
    static DdiExtractError unsupported_run(std::string label) { return {Kind::UnsupportedRun, std::move(label), 0, 0}; }
    static DdiExtractError run_length(std::uint64_t expected, std::uint64_t got) {
        return {Kind::RunLength, {}, expected, got};
    }
    static DdiExtractError decompress(std::string t) { return {Kind::Decompress, std::move(t), 0, 0}; }
    static DdiExtractError chunk_too_large(std::uint64_t length) { return {Kind::PbzxChunkTooLarge, {}, length, 0}; }
    static DdiExtractError disk_too_large(std::uint64_t size) { return {Kind::DiskImageTooLarge, {}, size, 0}; }
    static DdiExtractError xml(std::string t) { return {Kind::Xml, std::move(t), 0, 0}; }
    static DdiExtractError plist(std::string t) { return {Kind::Plist, std::move(t), 0, 0}; }
    static DdiExtractError member_missing(std::string what) { return {Kind::MemberMissing, std::move(what), 0, 0}; }
    static DdiExtractError io(std::string t) { return {Kind::Io, std::move(t), 0, 0}; }

    bool operator==(const DdiExtractError&) const = default;
};

template <class T>
using ExtractResult = veltrani::Result<T, DdiExtractError>;
using ExtractVoid = veltrani::Result<void, DdiExtractError>;

// The sentence the wizard shows.
std::string describe_extract_error(const DdiExtractError& error);

// `Io` with the system error's display text.
DdiExtractError os_error_to_extract_error(const veltrani::platform::OsError& error);
DdiExtractError os_error_to_extract_error(std::error_code ec);
// A byte stream's failure as the caller of that stream reports it: `Io`
// carrying the failure's own sentence.
DdiExtractError stream_error_to_io(const DdiExtractError& error);

}  // namespace ddi_extract
