/*
 * Turns extraction errors into sentences for the user and wraps operating system errors in the
 * same type. An error carries a kind plus a text and two numbers, whose meaning depends on the
 * kind, so the wording for each is settled in one switch. System errors become the Io kind, whose
 * text is already a full message and is passed through unchanged.
 */
#include "ddi_extract/error.hpp"

#include <string>

namespace ddi_extract {

std::string describe_extract_error(const DdiExtractError& e) {
    using K = DdiExtractError::Kind;
    // There is no default label, so a compiler that checks enum switches can point out a new kind
    // that has no message yet.
    switch (e.kind) {
    case K::Truncated: return "file ended early while reading " + e.text;
    case K::NotXar: return "that doesn't look like an Xcode download (expected a .xip file from Apple)";
    case K::EmptyFile: return "that file is empty \u2014 the download didn't finish. Try downloading it again.";
    case K::IncompleteDownload:
        return "that download is incomplete \u2014 " + std::to_string(e.first) +
               " bytes are missing from the end. Try downloading it again.";
    case K::NotUdif: return "not a disk image (no UDIF trailer)";
    case K::NoXmlBlockMap: return "this disk image uses a block map we don't read";
    case K::BadBlkx: return "the disk image's block map is malformed";
    case K::UnsupportedRun: return "this disk image uses " + e.text + " compression, which we don't support yet";
    // Here `first` is the expected length and `second` the actual one, so the message prints them
    // in reverse: first 512 and second 500 give "is 500 bytes but should be 512".
    case K::RunLength:
        return "disk image run is " + std::to_string(e.second) + " bytes but should be " + std::to_string(e.first);
    case K::Decompress: return "could not decompress: " + e.text;
    case K::NotPbzx: return "that payload isn't in the format we expected (not a pbzx stream)";
    case K::PbzxChunkTooLarge:
        return "the archive declares an impossible chunk size (" + std::to_string(e.first) + " bytes)";
    case K::BadCpio: return "the Xcode payload is not in the archive format we expected";
    case K::Xml: return "could not read the archive's table of contents: " + e.text;
    case K::BadCatalog: return "the disk image's file catalog is malformed";
    case K::ForkTooFragmented: return "a file inside the disk image is too fragmented for us to read";
    case K::NotHfsPlus: return "the disk image's filesystem isn't one we read (expected HFS+)";
    case K::Plist: return "could not read property list: " + e.text;
    case K::MemberMissing:
        return "couldn't find " + e.text + " inside the Xcode download \u2014 it may be a version we don't know yet";
    case K::ImageNotInXcode:
        return "we read that Xcode but it doesn't contain the developer image we need \u2014 it's too old. Use Xcode "
               "16 or newer (the newest release is always safe).";
    case K::UnknownInput:
        return "we don't recognise that file \u2014 choose Apple's Xcode download (.xip), or a developer image you "
               "already have (.dmg)";
    case K::Io: return e.text;
    case K::TocTooLarge:
        return "the archive's table of contents is larger than we read (over " + std::to_string(kMaxInflatedToc) +
               " bytes)";
    case K::ChunkDecodesTooLarge:
        return "a chunk of the Xcode payload decompresses to more than " + std::to_string(kMaxDecodedChunk) +
               " bytes, which we don't read";
    case K::DiskImageTooLarge:
        return "the disk image is larger than we read (" + std::to_string(e.first) + " bytes; the limit is " +
               std::to_string(kMaxDiskImage) + ")";
    }
    // Reached only when the kind holds a value without a case above; the function must still
    // return a string.
    return "unknown import error";
}

DdiExtractError os_error_to_extract_error(const veltrani::platform::OsError& error) {
    return DdiExtractError::io(error.to_string());
}

DdiExtractError os_error_to_extract_error(std::error_code ec) {
    return os_error_to_extract_error(veltrani::platform::OsError::from(ec));
}

// Flattens an error into Io with its finished sentence as the text, so describing it again gives
// the same words. The original kind is lost: code that tests for a kind such as MemberMissing must
// do so before this call.
DdiExtractError stream_error_to_io(const DdiExtractError& error) {
    return DdiExtractError::io(describe_extract_error(error));
}

}  // namespace ddi_extract
