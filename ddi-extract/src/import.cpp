/*
 * Takes an Xcode download, a package or a disk image and ends with a Restore folder under the
 * output path. The steps form a chain: a .xip yields a package, the package yields a disk image,
 * and the image is rebuilt in memory and its folder copied out. The file extension decides where
 * an input enters the chain. Between steps the data passes through files in the work folder, and
 * the first error ends the run.
 */
#include "ddi_extract/import.hpp"

#include <string>

#include "ddi_extract/hfs.hpp"
#include "ddi_extract/io.hpp"
#include "ddi_extract/pbzx.hpp"
#include "ddi_extract/udif.hpp"
#include "ddi_extract/xar.hpp"
#include "veltrani/platform/path_text.hpp"
#include "veltrani/utf8.hpp"

namespace ddi_extract {

namespace {

using Path = std::filesystem::path;

void report(const ExtractProgress& progress, ExtractStage stage) {
    if (progress) progress(stage);
}

void remove_quietly(const Path& p) {
    std::error_code ec;
    std::filesystem::remove(p, ec);
}

// Writes the payload entry whose name ends with `wanted` from the XAR member
// `member` of `input` to `work_file`.
ExtractVoid extract_payload_entry(const Path& input, const char* member, const char* wanted, const Path& work,
                                  const Path& work_file) {
    // `file` is declared first because the member stream reads from it; locals are destroyed in
    // reverse order, so it outlives the stream and the decoder on top.
    VELTRANI_TRY_ASSIGN(auto file, InputFile::open(input));
    VELTRANI_TRY_ASSIGN(auto archive, open_xar_archive(file));
    const XarMember* m = find_xar_member(archive, member);
    if (!m) return veltrani::err(DdiExtractError::member_missing("the Xcode payload"));
    VELTRANI_TRY_ASSIGN(auto stream, open_xar_member(archive, file, *m));
    VELTRANI_TRY_ASSIGN(auto pbzx, open_pbzx_stream(std::move(stream)));
    if (auto c = create_folders(work); !c) return c;
    // Created only after the archive, the member and its stream have opened, so a failure in those
    // leaves an earlier work file as it was.
    VELTRANI_TRY_ASSIGN(auto sink, FileSink::create(work_file));
    VELTRANI_TRY(extract_cpio_member(*pbzx, wanted, sink));
    // FileSink holds back up to 8192 bytes, so without this flush the tail of the entry could be
    // missing and its write error would go unreported.
    if (auto f = sink.flush(); !f) return f;
    return {};
}

ExtractVoid image_to_restore(const Path& image, const Path& output, const ExtractProgress* progress) {
    // Declared outside the block so that the image outlives the input file, which is needed only
    // while the disk is being rebuilt.
    DiskImage disk;
    {
        VELTRANI_TRY_ASSIGN(auto file, InputFile::open(image));
        VELTRANI_TRY_ASSIGN(auto read, read_udif_image(file));
        disk = std::move(read);
    }
    // Null when the input is itself a disk image; then this stage is not reported.
    if (progress) report(*progress, ExtractStage::SavingImage);
    return copy_restore_folder(disk.bytes(), output);
}

ExtractResult<Path> extract_from_pkg(const Path& input, const Path& work, const Path& output,
                                     const ExtractProgress& progress) {
    VELTRANI_TRY(create_folders(work));
    report(progress, ExtractStage::ExtractingImage);
    // One constant serves both as the name ending looked for in the payload and as the name of the
    // work file.
    const Path work_file = work / kDmgWorkFile;
    if (auto e = extract_payload_entry(input, "Payload", kDmgWorkFile, work, work_file); !e) {
        // A package that opens but lacks the payload or the image gets the message about an Xcode
        // that is too old. Other errors pass through unchanged.
        if (e.error().kind == DdiExtractError::Kind::MemberMissing) {
            return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ImageNotInXcode));
        }
        return veltrani::err(std::move(e).error());
    }
    report(progress, ExtractStage::ReadingImage);
    VELTRANI_TRY(image_to_restore(work_file, output, &progress));
    remove_quietly(work_file);
    return output;
}

ExtractResult<Path> extract_from_xip(const Path& input, const Path& work, const Path& output,
                                     const ExtractProgress& progress) {
    VELTRANI_TRY(create_folders(work));
    report(progress, ExtractStage::OpeningDownload);
    const Path work_file = work / kPkgWorkFile;
    report(progress, ExtractStage::ScanningXcode);
    if (auto e = extract_payload_entry(input, "Content", kPkgWorkFile, work, work_file); !e) {
        return veltrani::err(std::move(e).error());
    }
    auto result = extract_from_pkg(work_file, work, output, progress);
    // The result is held first, so the unpacked package is removed whether or not the later steps
    // succeeded.
    remove_quietly(work_file);
    return result;
}

ExtractResult<Path> extract_from_dmg(const Path& input, const Path& output) {
    VELTRANI_TRY(image_to_restore(input, output, nullptr));
    return output;
}

}  // namespace

// Judges by the name alone; the contents are not looked at. "Xcode_16.XIP" is cut at its last dot,
// lowered to "xip" and gives Xip, while ".dmg" has its only dot at position 0 and counts as having
// no extension.
std::optional<InputKind> detect_input_kind(const std::filesystem::path& input) {
#ifdef _WIN32
    const auto utf8_name = veltrani::platform::path_to_utf8(input.filename());
    if (!utf8_name) return std::nullopt;  // not representable as UTF-8
    const std::string& name = *utf8_name;
#else
    const std::string name = input.filename().native();
#endif
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "." || name == "..") return std::nullopt;
    std::string ext = name.substr(dot + 1);
    // Outside Windows a file name is raw bytes, which need not be valid UTF-8.
    if (!veltrani::utf8::is_valid(ext)) return std::nullopt;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "xip") return InputKind::Xip;
    if (ext == "pkg") return InputKind::Pkg;
    if (ext == "dmg") return InputKind::Dmg;
    return std::nullopt;
}

// On success returns `output` itself, the folder that now holds Restore. The work folder is not
// used for a .dmg.
ExtractResult<std::filesystem::path> extract_developer_image(const std::filesystem::path& input,
                                                             const std::filesystem::path& work,
                                                             const std::filesystem::path& output,
                                                             const ExtractProgress& progress) {
    const auto kind = detect_input_kind(input);
    if (!kind) return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::UnknownInput));
    switch (*kind) {
    case InputKind::Xip: return extract_from_xip(input, work, output, progress);
    case InputKind::Pkg: return extract_from_pkg(input, work, output, progress);
    case InputKind::Dmg:
        report(progress, ExtractStage::ReadingImage);
        return extract_from_dmg(input, output);
    }
    return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::UnknownInput));
}

}  // namespace ddi_extract
