#include "ddi_extract/import.hpp"

#include <string>

#include "ddi_extract/hfs.hpp"
#include "ddi_extract/io.hpp"
#include "ddi_extract/pbzx.hpp"
#include "ddi_extract/udif.hpp"
#include "ddi_extract/xar.hpp"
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
    auto file = InputFile::open(input);
    if (!file) return veltrani::err(std::move(file).error());
    auto archive = open_xar_archive(*file);
    if (!archive) return veltrani::err(std::move(archive).error());
    const XarMember* m = find_xar_member(*archive, member);
    if (!m) return veltrani::err(DdiExtractError::member_missing("the Xcode payload"));
    auto stream = open_xar_member(*archive, *file, *m);
    if (!stream) return veltrani::err(std::move(stream).error());
    auto pbzx = open_pbzx_stream(std::move(*stream));
    if (!pbzx) return veltrani::err(std::move(pbzx).error());
    if (auto c = create_folders(work); !c) return c;
    auto sink = FileSink::create(work_file);
    if (!sink) return veltrani::err(std::move(sink).error());
    auto entry = extract_cpio_member(**pbzx, wanted, *sink);
    if (!entry) return veltrani::err(std::move(entry).error());
    if (auto f = sink->flush(); !f) return f;
    return {};
}

ExtractVoid image_to_restore(const Path& image, const Path& output, const ExtractProgress* progress) {
    DiskImage disk;
    {
        auto file = InputFile::open(image);
        if (!file) return veltrani::err(std::move(file).error());
        auto read = read_udif_image(*file);
        if (!read) return veltrani::err(std::move(read).error());
        disk = std::move(*read);
    }
    if (progress) report(*progress, ExtractStage::SavingImage);
    return copy_restore_folder(disk.bytes(), output);
}

ExtractResult<Path> extract_from_pkg(const Path& input, const Path& work, const Path& output,
                                     const ExtractProgress& progress) {
    if (auto c = create_folders(work); !c) return veltrani::err(std::move(c).error());
    report(progress, ExtractStage::ExtractingImage);
    const Path work_file = work / kDmgWorkFile;
    if (auto e = extract_payload_entry(input, "Payload", kDmgWorkFile, work, work_file); !e) {
        if (e.error().kind == DdiExtractError::Kind::MemberMissing) {
            return veltrani::err(DdiExtractError::of(DdiExtractError::Kind::ImageNotInXcode));
        }
        return veltrani::err(std::move(e).error());
    }
    report(progress, ExtractStage::ReadingImage);
    if (auto r = image_to_restore(work_file, output, &progress); !r) return veltrani::err(std::move(r).error());
    remove_quietly(work_file);
    return output;
}

ExtractResult<Path> extract_from_xip(const Path& input, const Path& work, const Path& output,
                                     const ExtractProgress& progress) {
    if (auto c = create_folders(work); !c) return veltrani::err(std::move(c).error());
    report(progress, ExtractStage::OpeningDownload);
    const Path work_file = work / kPkgWorkFile;
    report(progress, ExtractStage::ScanningXcode);
    if (auto e = extract_payload_entry(input, "Content", kPkgWorkFile, work, work_file); !e) {
        return veltrani::err(std::move(e).error());
    }
    auto result = extract_from_pkg(work_file, work, output, progress);
    remove_quietly(work_file);
    return result;
}

ExtractResult<Path> extract_from_dmg(const Path& input, const Path& output) {
    if (auto r = image_to_restore(input, output, nullptr); !r) return veltrani::err(std::move(r).error());
    return output;
}

}  // namespace

std::optional<InputKind> detect_input_kind(const std::filesystem::path& input) {
#ifdef _WIN32
    std::string name;
    try {
        const std::u8string u = input.filename().u8string();
        name.assign(reinterpret_cast<const char*>(u.data()), u.size());
    } catch (const std::exception&) {
        return std::nullopt;  // not representable as UTF-8
    }
#else
    const std::string name = input.filename().native();
#endif
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || name == "." || name == "..") return std::nullopt;
    std::string ext = name.substr(dot + 1);
    if (!veltrani::utf8::is_valid(ext)) return std::nullopt;
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    if (ext == "xip") return InputKind::Xip;
    if (ext == "pkg") return InputKind::Pkg;
    if (ext == "dmg") return InputKind::Dmg;
    return std::nullopt;
}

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
