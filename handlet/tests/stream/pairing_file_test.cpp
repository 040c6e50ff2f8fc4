#include <gtest/gtest.h>

#include <memory>

#include "handlet/plist/plist.hpp"
#include "handlet/stream/pairing_record.hpp"
#include "veltrani/log.hpp"
#include "veltrani/testing/fake_phone.hpp"

using namespace handlet;

namespace {

std::vector<std::uint8_t> text_bytes(std::string_view s) { return std::vector<std::uint8_t>(s.begin(), s.end()); }
std::string text_of(const std::vector<std::uint8_t>& b) { return std::string(b.begin(), b.end()); }

// Certificates and keys made by the openssl command once for the suite.
struct Material {
    std::string cert_pem;
    std::vector<std::uint8_t> cert_der;
    std::string key_pem;
};

const Material& material() {
    static const Material m = [] {
        veltrani::testing::TempDir dir;
        const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string(),
                          der = (dir / "cert.der").string();
        int status = -1;
        const std::string output = veltrani::testing::capture_command(
            "(openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout '" + key + "' -out '" +
                cert + "' -days 1 -subj /CN=pairing-test && openssl x509 -in '" + cert + "' -outform DER -out '" +
                der + "') 2>&1",
            &status);
        if (status != 0) throw std::runtime_error("openssl failed: " + output);
        const std::string der_text = veltrani::testing::read_file(der);
        return Material{veltrani::testing::read_file(cert), text_bytes(der_text), veltrani::testing::read_file(key)};
    }();
    return m;
}

// The body of a PEM text alone, in its 64-character lines.
std::string pem_body(const std::string& pem) {
    const std::size_t start = pem.find('\n') + 1;
    const std::size_t end = pem.find("-----END");
    return pem.substr(start, end - start);
}

PlistDictionary record() {
    const Material& m = material();
    return PlistDictionary{
        {"DeviceCertificate", PlistData(text_bytes(m.cert_pem))},  // PEM text
        {"HostPrivateKey", PlistData(text_bytes(m.key_pem))},
        {"HostCertificate", PlistData(m.cert_der)},  // raw DER
        {"RootPrivateKey", PlistData(text_bytes(m.key_pem))},
        {"RootCertificate", PlistData(text_bytes(pem_body(m.cert_pem)))},  // base64 without header lines
        {"SystemBUID", "30AA8C6C-9C29-4A1D-9B6A-2B4D1E1D8B2E"},
        {"HostID", "5E6B1E2A-7E8C-4F40-8E7A-2E6F3C1B9A10"},
        {"WiFiMACAddress", "aa:bb:cc:dd:ee:ff"},
        {"EscrowBag", PlistData{1, 2, 3}},
        {"UDID", "00008030-001A2B3C4D5E6F70"},
    };
}

class PairingFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        sink_ = std::make_shared<veltrani::log::MemorySink>();
        veltrani::log::set_sink(sink_);
    }
    void TearDown() override { veltrani::log::set_sink(nullptr); }
    std::shared_ptr<veltrani::log::MemorySink> sink_;
};

}  // namespace

TEST_F(PairingFileTest, ParsesPemDerAndBareBase64CertificatesAlike) {
    const PlistDictionary d = record();
    for (const auto& bytes : {encode_plist_xml(PlistValue(d)), encode_plist_binary(PlistValue(d))}) {
        auto r = parse_pairing_file(bytes);
        ASSERT_TRUE(r.ok()) << r.error().debug_string();
        const PairingFile& f = *r;
        EXPECT_EQ(f.device_certificate, material().cert_der);
        EXPECT_EQ(f.host_certificate, material().cert_der);
        EXPECT_EQ(f.root_certificate, material().cert_der);
        EXPECT_EQ(text_of(f.host_private_key.bytes()), material().key_pem);  // kept as stored
        EXPECT_EQ(f.host_id, "5E6B1E2A-7E8C-4F40-8E7A-2E6F3C1B9A10");
        EXPECT_EQ(f.system_buid, "30AA8C6C-9C29-4A1D-9B6A-2B4D1E1D8B2E");
        EXPECT_EQ(f.udid, "00008030-001A2B3C4D5E6F70");
        ASSERT_TRUE(f.escrow_bag.has_value());
        EXPECT_EQ(f.escrow_bag->size(), 3u);
    }
}

TEST_F(PairingFileTest, OptionalKeysAndTextAsData) {
    PlistDictionary d = record();
    d.remove("EscrowBag");
    d.remove("UDID");
    d.set("HostID", PlistData(text_bytes("HOST")));  // text fields take UTF-8 data
    d.set("Extra", PlistDictionary{{"ignored", true}});
    auto r = parse_pairing_file(encode_plist_xml(PlistValue(d)));
    ASSERT_TRUE(r.ok()) << r.error().debug_string();
    EXPECT_FALSE(r->escrow_bag.has_value());
    EXPECT_FALSE(r->udid.has_value());
    EXPECT_EQ(r->host_id, "HOST");
}

TEST_F(PairingFileTest, RejectsMalformedRecordsWithTheFixedTexts) {
    const std::string parse_text = "unexpected response from device: failed to parse raw pairing file from bytes";
    const std::string convert_text =
        "unexpected response from device: failed to convert raw pairing file into pairing file";

    auto reject = [&](const std::vector<std::uint8_t>& bytes, const std::string& text, const char* warning,
                      const char* what) {
        sink_->clear();
        auto r = parse_pairing_file(bytes);
        ASSERT_FALSE(r.ok()) << what;
        EXPECT_EQ(r.error().kind(), DeviceErrorKind::UnexpectedResponse) << what;
        EXPECT_EQ(r.error().to_string(), text) << what;
        EXPECT_TRUE(sink_->contains(warning)) << what;
    };
    const char* parse_warning = "Unable to convert bytes to raw pairing file: ";
    const char* convert_warning = "Unable to convert raw pairing file into pairing file: ";

    PlistDictionary wrong_case = record();
    wrong_case.remove("HostID");
    wrong_case.set("HostId", "x");
    reject(encode_plist_xml(PlistValue(wrong_case)), parse_text, parse_warning, "key in other letter case");

    PlistDictionary text_cert = record();
    text_cert.set("HostCertificate", material().cert_pem);
    reject(encode_plist_xml(PlistValue(text_cert)), parse_text, parse_warning, "certificate as text");

    // HostID twice in the stored bytes.
    std::string xml = text_of(encode_plist_xml(PlistValue(record())));
    const std::string host = "\t<key>HostID</key>\n";
    xml.insert(xml.find("</dict>"), host + "\t<string>again</string>\n");
    reject(text_bytes(xml), parse_text, parse_warning, "repeated HostID");

    reject(text_bytes("not a property list at all"), parse_text, parse_warning, "garbage");
    reject(encode_plist_xml(PlistValue(PlistArray{})), parse_text, parse_warning, "array root");

    PlistDictionary bad_pem = record();
    bad_pem.set("RootCertificate", PlistData(text_bytes("-----BEGIN CERTIFICATE-----\n@@@\n-----END CERTIFICATE-----")));
    reject(encode_plist_xml(PlistValue(bad_pem)), convert_text, convert_warning, "bad PEM body");

    PlistDictionary key_only = record();
    key_only.set("DeviceCertificate", PlistData(text_bytes(material().key_pem)));
    reject(encode_plist_xml(PlistValue(key_only)), convert_text, convert_warning, "no CERTIFICATE section");

    // No secret reaches the log.
    for (const auto& e : sink_->events()) EXPECT_EQ(e.message.find("PRIVATE KEY"), std::string::npos);
}

// Records read before are handed out again by their bytes: the same bytes
// give the same record however often they are read, any change of a byte
// reads the changed record, and a bad record is refused (and warned about)
// every time, never kept.
TEST_F(PairingFileTest, RecordsReadAgainMatchTheirBytes) {
    PlistDictionary d = record();
    const auto bytes = encode_plist_xml(PlistValue(d));
    auto first = parse_pairing_file(bytes);
    auto again = parse_pairing_file(bytes);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(*first, *again);

    d.set("HostID", "OTHER-HOST");
    auto changed = parse_pairing_file(encode_plist_xml(PlistValue(d)));
    ASSERT_TRUE(changed.ok());
    EXPECT_EQ(changed->host_id, "OTHER-HOST");
    EXPECT_EQ(parse_pairing_file(bytes)->host_id, "5E6B1E2A-7E8C-4F40-8E7A-2E6F3C1B9A10");

    // Many records in turn: the oldest are read afresh, with the same result.
    for (int i = 0; i < 40; ++i) {
        d.set("HostID", "HOST-" + std::to_string(i));
        ASSERT_EQ(parse_pairing_file(encode_plist_xml(PlistValue(d)))->host_id, "HOST-" + std::to_string(i));
    }
    EXPECT_EQ(parse_pairing_file(bytes)->host_id, "5E6B1E2A-7E8C-4F40-8E7A-2E6F3C1B9A10");

    PlistDictionary bad = record();
    bad.remove("HostID");
    const auto bad_bytes = encode_plist_xml(PlistValue(bad));
    for (int i = 0; i < 2; ++i) {
        sink_->clear();
        EXPECT_FALSE(parse_pairing_file(bad_bytes).ok());
        EXPECT_TRUE(sink_->contains("Unable to convert bytes to raw pairing file: "));
    }
}

// A reply that carries a record is read once for the same bytes; other bytes
// are read afresh, a refused reply is never kept, and bytes kept as a reply
// are not handed out as a record (nor the other way round).
TEST_F(PairingFileTest, RepliesReadAgainAreNotReadTwice) {
    const auto record_bytes = encode_plist_xml(PlistValue(record()));
    int reads = 0;
    auto read = [&](ByteSpan b) -> veltrani::Result<PairingFile, DeviceError> {
        ++reads;
        if (b.empty()) return veltrani::err(DeviceError::unexpected_response("refused"));
        return parse_pairing_file(record_bytes);
    };
    const std::vector<std::uint8_t> reply = text_bytes("a reply carrying the record");
    auto first = read_pairing_reply(reply, read);
    auto again = read_pairing_reply(reply, read);
    ASSERT_TRUE(first.ok() && again.ok());
    EXPECT_EQ(*first, *again);
    EXPECT_EQ(reads, 1);

    EXPECT_TRUE(read_pairing_reply(text_bytes("another reply"), read).ok());
    EXPECT_EQ(reads, 2);
    for (int i = 0; i < 2; ++i) EXPECT_FALSE(read_pairing_reply(ByteSpan(), read).ok());
    EXPECT_EQ(reads, 4);

    // The record's own bytes as a reply: read, not taken from the records.
    EXPECT_TRUE(read_pairing_reply(record_bytes, read).ok());
    EXPECT_EQ(reads, 5);
    // And a reply's bytes as a record: read as a record, and refused.
    EXPECT_FALSE(parse_pairing_file(reply).ok());
}

TEST_F(PairingFileTest, DiagnosticFormHidesSecrets) {
    auto r = parse_pairing_file(encode_plist_xml(PlistValue(record())));
    ASSERT_TRUE(r.ok());
    const std::string s = debug_pairing_file(*r);
    EXPECT_EQ(s.find("PRIVATE"), std::string::npos);
    EXPECT_EQ(s.find(pem_body(material().key_pem).substr(0, 20)), std::string::npos);
    EXPECT_NE(s.find("host_private_key: <present>"), std::string::npos);
    EXPECT_NE(s.find("escrow_bag: <present>"), std::string::npos);
    EXPECT_NE(s.find("host_id: \"5E6B1E2A-7E8C-4F40-8E7A-2E6F3C1B9A10\""), std::string::npos);
}

TEST(EnsurePem, Forms) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> input;
        std::string expected;
    };
    const std::string sixty_six(66, 'A');
    const std::vector<Case> cases = {
        {"pem unchanged", text_bytes("x-----BEGIN A-----\nQQ==\n-----END A-----y"), "x-----BEGIN A-----\nQQ==\n-----END A-----y"},
        {"raw bytes encoded", {0xFF, 0x00, 0x10}, "-----BEGIN CERTIFICATE-----\n/wAQ\n-----END CERTIFICATE-----"},
        {"base64 text, line breaks and spaces dropped, tab kept", text_bytes("QU\r\nJD RA==\t"),
         "-----BEGIN CERTIFICATE-----\nQUJDRA==\t\n-----END CERTIFICATE-----"},
        {"64-character lines", text_bytes(sixty_six),
         "-----BEGIN CERTIFICATE-----\n" + std::string(64, 'A') + "\nAA\n-----END CERTIFICATE-----"},
        {"empty", {}, "-----BEGIN CERTIFICATE-----\n\n-----END CERTIFICATE-----"},
    };
    for (const Case& c : cases) EXPECT_EQ(ensure_pem(c.input, "CERTIFICATE"), c.expected) << c.name;
}

TEST(ReadPemItem, TakesTheFirstSectionWithTheLabel) {
    const std::string pem =
        "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"
        "-----BEGIN CERTIFICATE-----\nAQID\n-----END CERTIFICATE-----\n"
        "-----BEGIN CERTIFICATE-----\nBAUG\n-----END CERTIFICATE-----\n";
    auto r = read_pem_item(pem, "CERTIFICATE");
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(*r, (std::vector<std::uint8_t>{1, 2, 3}));
    EXPECT_FALSE(read_pem_item("-----BEGIN CERTIFICATE-----\nAQID\n", "CERTIFICATE").ok());
    EXPECT_FALSE(read_pem_item("nothing here", "CERTIFICATE").ok());
}

TEST(ReadPemItem, FailuresSayTheirKind) {
    const struct {
        const char* pem;
        PemErrorKind kind;
        const char* message;
    } cases[] = {
        {"nothing here", PemErrorKind::NoSection, "no CERTIFICATE section found in PEM text"},
        {"-----BEGIN CERTIFICATE\nAQID\n", PemErrorKind::MalformedHeader, "malformed PEM section header"},
        {"-----BEGIN CERTIFICATE-----\nAQID\n", PemErrorKind::NoEndLine, "PEM section CERTIFICATE has no end line"},
        {"-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n", PemErrorKind::InvalidBase64,
         "invalid base64 in PEM section CERTIFICATE"},
        {"-----BEGIN CERTIFICATE-----\n-----END CERTIFICATE-----\n", PemErrorKind::EmptySection,
         "empty PEM section CERTIFICATE"},
    };
    for (const auto& c : cases) {
        auto r = read_pem_item(c.pem, "CERTIFICATE");
        ASSERT_FALSE(r.ok()) << c.pem;
        EXPECT_EQ(r.error().kind, c.kind) << c.pem;
        EXPECT_EQ(r.error().message, c.message) << c.pem;
    }
}
