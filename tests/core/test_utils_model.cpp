/*
 * Checks the helpers of UtilsModel one group at a time: mail addresses, text and dates, amounts,
 * ids, a connection probe, business names, folder listings and DTE JSON. Many tests walk a table
 * of input and expected result in a single loop and print the input on a mismatch, so a failing
 * row can be told from its neighbours. The tests share no objects. The probe tests do reach
 * outside the process's own memory, with loopback sockets and two environment variables that are
 * cleared again, and the listing tests build and remove a temporary folder around each test.
 */
#include "fiscora/models/utils_model.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace fiscora {
namespace {

using ::testing::UnorderedElementsAre;

Json J(std::string_view text) { return json_text::parse(text); }

TEST(UtilsModelEmail, MasksEveryAddressKeepingTheDomain) {
    const struct {
        const char* input;
        const char* masked;
    } cases[] = {
        {"ab@example.com", "a*@example.com"},
        {"a@b.co", "a*@b.co"},
        {"abc@x.org", "a*c@x.org"},
        {"abcdefg@mail.com", "a*****g@mail.com"},
        {"From john.doe@mail.example.com to x@y.io.", "From j******e@mail.example.com to x*@y.io."},
        {"<ana_maria+tag@dom-1.com.sv>", "<a***********g@dom-1.com.sv>"},
        {"user@localhost and a@b.c1", "user@localhost and a@b.c1"},
        {"j********z@x.com", "j********z@x.com"},
        {"Error processing juan.perez@x.com: boom", "Error processing j********z@x.com: boom"},
        {"a*@b.co", "a*@b.co"},
        {"no address here", "no address here"},
        {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UtilsModel::obfuscate_email(c.input), c.masked) << c.input;
    }
}

// The last label must be 2 to 63 ASCII letters, so "c" and "c0m" fail, as does the 64-letter one.
// Blanks around an address are tolerated, but a non-ASCII letter in it is not.
TEST(UtilsModelEmail, ChecksAddressesWithLongTopLevelLabels) {
    // Parentheses matter here: with braces the string would hold two characters, the one with code
    // 63 and an 'a'.
    const std::string tld63(63, 'a');
    const std::string tld64(64, 'a');
    for (const std::string& ok : {std::string("user@mail.online"), std::string("User@Example.COM"),
                                  std::string("a.b+c%d@d-e.fg"), std::string(" user@mail.com "),
                                  std::string("x@y.photography"), "x@y." + tld63}) {
        EXPECT_TRUE(UtilsModel::is_valid_email(ok)) << ok;
    }
    for (const std::string& bad : {std::string(""), std::string("user"), std::string("user@"),
                                   std::string("@mail.com"), std::string("user@mail.c"), std::string("user@mail"),
                                   std::string("user@@mail.com"), std::string("user@mail.c0m"),
                                   std::string("jos\xC3\xA9@mail.com"), "x@y." + tld64}) {
        EXPECT_FALSE(UtilsModel::is_valid_email(bad)) << bad;
    }
}

// By default blanks and control characters are removed; the second argument instead folds each run
// into one blank and trims the ends. The third drops characters that file names may not hold, then
// strips dots and blanks from both ends: " ..a/b:c?... " loses its blanks, becomes "..abc.txt.."
// and ends as "abc.txt".
TEST(UtilsModelText, SanitizesBlanksControlsAndFileNames) {
    EXPECT_EQ(UtilsModel::sanitize_string("uno\t  dos"), "unodos");
    EXPECT_EQ(UtilsModel::sanitize_string("  uno\t  dos\n", true), "uno dos");
    EXPECT_EQ(UtilsModel::sanitize_string("Jose\xCC\x81"), "Jos\xC3\xA9");  // decomposed accent composed
    // The literal is split because b is a hex digit and would otherwise be read as part of the
    // \xA0 escape.
    EXPECT_EQ(UtilsModel::sanitize_string("a\xC2\xA0" "b c"), "a\xC2\xA0" "bc");  // no-break space stays
    EXPECT_EQ(UtilsModel::sanitize_string(" ..a/b:c?\"<>|*\\.txt.. ", false, true), "abc.txt");
    EXPECT_EQ(UtilsModel::sanitize_string(" . factura  mayo . ", true, true), "factura mayo");
    EXPECT_EQ(UtilsModel::sanitize_string(""), "");
    EXPECT_EQ(UtilsModel::remove_spaces_and_hyphens("0614 - 010190-101"), "0614010190101");
}

// The check wants two-digit day and month, a four-digit year, slashes and a day that exists, so
// 29/02 passes in 2024 but not in 2023. It does not trim, whereas validate_or_default_date does
// before it checks.
TEST(UtilsModelText, DatesInDayMonthYearForm) {
    for (const char* ok : {"29/02/2024", "01/01/2000", "31/12/1999"}) {
        EXPECT_TRUE(UtilsModel::is_valid_date_format(ok)) << ok;
    }
    for (const char* bad : {"29/02/2023", "31/04/2024", "1/02/2024", "01-02-2024", "01/02/24", "", "   ",
                            "aa/bb/cccc", "01/02/2024/1", " 01/02/2024"}) {
        EXPECT_FALSE(UtilsModel::is_valid_date_format(bad)) << bad;
    }
    // The fallbacks below are compared with this one reading, so both have to fall on the same
    // day.
    const std::string today = UtilsModel::get_today_date_formatted();
    EXPECT_TRUE(UtilsModel::is_valid_date_format(today));
    EXPECT_EQ(UtilsModel::validate_or_default_date(" 01/02/2024 "), "01/02/2024");
    EXPECT_EQ(UtilsModel::validate_or_default_date("31/02/2024"), today);
    EXPECT_EQ(UtilsModel::validate_or_default_date(Json(42)), today);
    // The cast selects the text overload, since a bare nullptr can also turn into a Json null.
    EXPECT_EQ(UtilsModel::validate_or_default_date(static_cast<const char*>(nullptr)), today);
    // Anything but an object is replaced by an empty object, so callers can look up keys without
    // testing the type.
    EXPECT_TRUE(UtilsModel::ensure_dict(J("[1]")).empty());
    EXPECT_EQ(UtilsModel::ensure_dict(J(R"({"a":1})")).size(), 1u);
}

// A lone comma is the decimal separator, so "1,234" is 1.234 and rounds to 1.23. With both kinds
// present the later one is decimal, and of several dots the last one counts: "1.234.567" is
// 1234.567, hence 1234.57. Halves round away from zero, as 0.005 to 0.01 shows, and a result of
// zero loses its minus sign.
TEST(UtilsModelAmounts, ReadsTextWithEitherDecimalSeparator) {
    const struct {
        const char* input;
        const char* expected;
    } cases[] = {
        {"1.234,56", "1234.56"}, {"1,234.56", "1234.56"}, {"12,5", "12.50"},     {"1,234", "1.23"},
        {"", "0.00"},            {"1.234.567", "1234.57"}, {" 7 ", "7.00"},      {"-2.675", "-2.68"},
        {"0.005", "0.01"},       {"1e2", "100.00"},       {"-0.001", "0.00"},
    };
    for (const auto& c : cases) {
        // Plain text and a Json string have to give the same amount, so each row goes through both
        // overloads.
        EXPECT_EQ(UtilsModel::to_decimal(std::string_view(c.input)).to_string(), c.expected) << c.input;
        EXPECT_EQ(UtilsModel::to_decimal(Json(c.input)).to_string(), c.expected) << c.input;
    }
}

// The double nearest to 2.675 lies slightly below it and would round to 2.67. Rounding the
// shortest text that reads back as the same double, "2.675", gives 2.68; 1.005 behaves likewise.
TEST(UtilsModelAmounts, RoundsNumbersOnTheirShortestText) {
    EXPECT_EQ(UtilsModel::to_decimal(2.675).to_string(), "2.68");
    EXPECT_EQ(UtilsModel::to_decimal(1.005).to_string(), "1.01");
    EXPECT_EQ(UtilsModel::to_decimal(J("2.675")).to_string(), "2.68");
    EXPECT_EQ(UtilsModel::to_decimal(J("1.005")).to_string(), "1.01");
    EXPECT_EQ(UtilsModel::to_decimal(J("5")).to_string(), "5.00");
    EXPECT_EQ(UtilsModel::to_decimal(12).to_string(), "12.00");
    EXPECT_EQ(UtilsModel::to_decimal(Json()).to_string(), "0.00");
    // A value that already is a Decimal is still rounded to two places, not passed through.
    EXPECT_EQ(UtilsModel::to_decimal(Decimal::from_string("1.005")).to_string(), "1.01");
}

TEST(UtilsModelAmounts, NothingIsZero) {
    const char* missing = nullptr;
    EXPECT_EQ(UtilsModel::to_decimal(missing).to_string(), "0.00");
    EXPECT_EQ(UtilsModel::to_decimal(Json()).to_string(), "0.00");
    // An integer of more than 64 bits, as the reader keeps it, is still a number.
    EXPECT_EQ(UtilsModel::to_decimal(J("123456789012345678901234")).to_string(),
              "123456789012345678901234.00");
}

// The message quotes the text after trimming and separator changes, not the input: "1,234,567" has
// its commas turned into dots, and "1.234.567,8" loses the first dot only. A string of blanks is
// an error although an empty one is zero. "1e40" is refused while "1e2" reads as 100.00.
TEST(UtilsModelAmounts, ReportsTheRewrittenTextWhenUnreadable) {
    const struct {
        Json input;
        const char* message;
    } cases[] = {
        {Json("abc"), "Cannot convert value to Decimal: abc"},
        {Json(" abc "), "Cannot convert value to Decimal: abc"},
        {Json("1.234.567,8"), "Cannot convert value to Decimal: 1234.567,8"},
        {Json("1,234,567"), "Cannot convert value to Decimal: 1.234.567"},
        {Json("   "), "Cannot convert value to Decimal: "},
        {J(R"({"a":1})"), "Cannot convert value to Decimal: {\"a\":1}"},
        {Json("1e40"), "Cannot convert value to Decimal: 1e40"},
    };
    for (const auto& c : cases) {
        // The message is compared as well as the type, hence the explicit catch. ADD_FAILURE does
        // not leave the test, so later rows still run when one row fails to throw.
        try {
            UtilsModel::to_decimal(c.input);
            ADD_FAILURE() << "no error for " << json_text::compact(c.input);
        } catch (const DecimalError& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// The number is the version 5 UUID of "admin" in the DNS namespace, which the Uuid tests expect
// too. Case is not folded, so two spellings of a name are two ids.
TEST(UtilsModelIds, RecordIdOfAUserName) {
    EXPECT_EQ(UtilsModel::string_to_uuid_int("admin").to_string(), "248306162431721910071843403046461911090");
    EXPECT_NE(UtilsModel::string_to_uuid_int("Admin"), UtilsModel::string_to_uuid_int("admin"));
}

// A TCP listener on 127.0.0.1 with a port of the system's choice.
class LocalListener {
public:
    // The port field stays zero, which makes bind pick a free port; getsockname then has to follow
    // to learn which one. Nothing calls accept: the kernel completes connections into the listen
    // queue by itself, so the probe can connect without a second thread.
    LocalListener() {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof(address);
        if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 4) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
            ADD_FAILURE() << "cannot listen on 127.0.0.1";
        }
        port_ = ntohs(address.sin_port);
    }
    ~LocalListener() { close(); }
    // May be called by hand and again by the destructor. The -1 mark keeps the second call from
    // closing a descriptor number that something else has since been given.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    int port() const { return port_; }

private:
    int fd_ = -1;
    int port_ = 0;
};

TEST(UtilsModelProbe, ConnectsOnlyWhereSomethingListens) {
    LocalListener open_port;
    EXPECT_TRUE(UtilsModel::has_internet_connection("127.0.0.1", open_port.port()));

    // Opening and closing a listener yields a port number that was free a moment ago and differs
    // from the one still open above.
    LocalListener closed_port;
    const int port = closed_port.port();
    closed_port.close();
    EXPECT_FALSE(UtilsModel::has_internet_connection("127.0.0.1", port));
    EXPECT_FALSE(UtilsModel::has_internet_connection("127.0.0.1", 0));
    // Ports end at 65535. The value has to be refused, not cut to 16 bits, which would try port
    // 4464 instead.
    EXPECT_FALSE(UtilsModel::has_internet_connection("127.0.0.1", 70000));
}

// The host and port are looked up at each call, not kept from the first one: the last check gets
// 53 as soon as the variables are gone. EXPECT is used throughout because a failing ASSERT would
// return before they are unset and leave them to later tests.
TEST(UtilsModelProbe, DefaultTargetIsASetting) {
    LocalListener open_port;
    ::setenv("FISCORA_PROBE_HOST", "127.0.0.1", 1);
    ::setenv("FISCORA_PROBE_PORT", std::to_string(open_port.port()).c_str(), 1);
    EXPECT_EQ(UtilsModel::default_probe_host(), "127.0.0.1");
    EXPECT_EQ(UtilsModel::default_probe_port(), open_port.port());
    EXPECT_TRUE(UtilsModel::has_internet_connection());
    ::unsetenv("FISCORA_PROBE_HOST");
    ::unsetenv("FISCORA_PROBE_PORT");
    EXPECT_EQ(UtilsModel::default_probe_port(), 53);
}

// Names are upper-cased, accents included, and lose their legal form and small words such as Los,
// y and del. What remains is kept if short enough, as with the 16 characters of "CAFETALERA
// PINOS"; longer names of several words shrink to initials, and a single long word is cut to 18
// characters. Legal forms match whole words, so SA goes but San stays. A name that is only a legal
// form gives empty text.
TEST(UtilsModelNames, AbbreviatesBusinessNames) {
    const struct {
        const char* legal_name;
        const char* short_name;
    } cases[] = {
        {"Cafetalera Los Pinos S.A. de C.V.", "CAFETALERA PINOS"},
        {"Distribuidora Internacional Centroamericana", "DIC"},
        {"Supercalifragilisticoabcd", "SUPERCALIFRAGILIST"},
        {"S.A. de C.V.", ""},
        {"San Salvador SA", "SAN SALVADOR"},
        {"Inversiones Ríos Sociedad Anónima", "INVERSIONES RÍOS"},
        {"Juan y Pedro, S. de R.L.", "JUAN PEDRO,"},
        {"Servicios Profesionales y Tecnicos del Norte", "SPTN"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(UtilsModel::abbreviate_business_name(c.legal_name), c.short_name) << c.legal_name;
    }
}

TEST(UtilsModelFolders, DropsSystemEntries) {
    // Comparing with a vector also checks that the remaining names keep their order.
    EXPECT_EQ(UtilsModel::filter_system_files({"._x", ".DS_Store", "Thumbs.db", "factura.json", ".localized", "b.pdf"}),
              (std::vector<std::string>{"factura.json", "b.pdf"}));
}

// Gives each test its own folder tree, named after the process id and the test so that parallel
// runs do not meet.
class UtilsModelListing : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = std::filesystem::temp_directory_path() /
                ("fiscora-utils-" + std::to_string(::getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(root_);
        // Near misses surround the valid names: 24 and 2024a are no years, 1 lacks its zero and 13
        // is past December.
        for (const char* d : {"2024", "24", "2024a", "01", "1", "12", "13", ".git"}) {
            std::filesystem::create_directory(root_ / d);
        }
        // The file called 2023 looks like a year, so it shows whether the year listing takes
        // folders only.
        for (const char* f : {"2023", "a.JSON", "b.pdf", ".DS_Store", "Thumbs.db", "._a.json"}) {
            std::ofstream(root_ / f) << "x";
        }
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

// Directory order is unspecified, so the matchers ignore it. The extension is compared without
// regard to case, which lets ".json" find a.JSON, while ._a.json is dropped as a system entry
// despite its ending.
TEST_F(UtilsModelListing, KeepsYearMonthFoldersAndFiles) {
    EXPECT_THAT(UtilsModel::list_year_dirs(root_), UnorderedElementsAre("2024"));
    EXPECT_THAT(UtilsModel::list_month_dirs(root_), UnorderedElementsAre("01", "12"));
    EXPECT_THAT(UtilsModel::list_valid_dirs(root_), UnorderedElementsAre("2024", "24", "2024a", "01", "1", "12", "13"));
    EXPECT_THAT(UtilsModel::list_valid_files(root_), UnorderedElementsAre("2023", "a.JSON", "b.pdf"));
    EXPECT_THAT(UtilsModel::list_valid_files(root_, ".json"), UnorderedElementsAre("a.JSON"));
    EXPECT_FALSE(UtilsModel::is_dir_empty(root_));
}

// Hidden folders count as clutter just as files do. A missing folder has to give empty results,
// whereas a plain directory_iterator would throw on it.
TEST_F(UtilsModelListing, SystemEntriesOnlyOrAMissingFolderCountAsEmpty) {
    const auto only_clutter = root_ / "clutter";
    std::filesystem::create_directory(only_clutter);
    std::ofstream(only_clutter / ".DS_Store") << "x";
    std::filesystem::create_directory(only_clutter / ".AppleDouble");
    EXPECT_TRUE(UtilsModel::is_dir_empty(only_clutter));
    const auto missing = root_ / "missing";
    EXPECT_TRUE(UtilsModel::is_dir_empty(missing));
    EXPECT_TRUE(UtilsModel::list_year_dirs(missing).empty());
    EXPECT_TRUE(UtilsModel::list_valid_files(missing, ".json").empty());
}

// Items with an empty or absent value are skipped without leaving a doubled separator, and a
// number is written as text. One element that is not an object empties the whole result, even if
// the others are fine.
TEST(UtilsModelDte, JoinsItemDescriptions) {
    const Json items = J(R"([{"descripcion":"Cafe"},{"descripcion":""},{"descripcion":5},{"otro":1},{"descripcion":"Te"}])");
    EXPECT_EQ(UtilsModel::extract_item_descriptions(items), "Cafe,5,Te");
    EXPECT_EQ(UtilsModel::extract_item_descriptions(items, " | "), "Cafe | 5 | Te");
    EXPECT_EQ(UtilsModel::extract_item_descriptions(J(R"([{"codigo":"A1"}])"), ",", "codigo"), "A1");
    EXPECT_EQ(UtilsModel::extract_item_descriptions(J(R"([{"descripcion":"Cafe"}, "x"])")), "");
    EXPECT_EQ(UtilsModel::extract_item_descriptions(Json()), "");
    EXPECT_EQ(UtilsModel::extract_item_descriptions(J("[]")), "");
}

TEST(UtilsModelDte, PicksTheCounterpartyBlockByTypeAndDirection) {
    const Json dte = J(R"({"emisor":{"nombre":"E"},"receptor":{},"sujetoExcluido":{"nombre":"S"},
                           "donatario":{"nombre":"DT"},"donante":{"nombre":"DN"}})");
    auto name = [&](const char* type, bool purchase) {
        const auto block = UtilsModel::get_dte_subject_data(dte, type, purchase);
        const auto it = block.find("nombre");
        return it == block.end() ? std::string("<none>") : std::string(it->value().as_string());
    };
    EXPECT_EQ(name("14", true), "S");  // empty receptor is passed over
    EXPECT_EQ(name("14", false), "E");
    EXPECT_EQ(name("15", true), "E");
    EXPECT_EQ(name("15", false), "DN");
    EXPECT_EQ(name("03", true), "E");
    // Here the empty receptor is the answer itself, with no other block tried, unlike type 14
    // above.
    EXPECT_EQ(name("03", false), "<none>");
    // A block of the wrong type, or a document that is not an object, gives an empty block instead
    // of an error.
    EXPECT_TRUE(UtilsModel::get_dte_subject_data(J(R"({"emisor":"x"})"), "03", true).empty());
    EXPECT_TRUE(UtilsModel::get_dte_subject_data(J("[]"), "03", true).empty());
}

// Separators are removed first, then length decides: 9 digits are a dui even under type 36 or in
// the nit field, and 14 digits are a nit. Type 36 settles other lengths, so "12-34" becomes nit
// 1234, while an untyped 12345 is a subject only. numDocumento goes before nit as subject. In the
// row where the nit field holds 9 digits it fills dui and leaves nit empty, although the subject
// has 14 digits.
TEST(UtilsModelDte, IdentityNumbersOfACounterparty) {
    const struct {
        const char* block;
        const char* subject;
        // Absence is an empty optional, not empty text, so a blank nrc must come back as no value.
        std::optional<std::string> nit, nrc, dui;
    } cases[] = {
        {R"({"tipoDocumento":"36","numDocumento":"01234567-8"})", "012345678", {}, {}, "012345678"},
        {R"({"nit":"01234567-8"})", "012345678", {}, {}, "012345678"},
        {R"({"nit":"0614-010190-101-3","nrc":"123-4"})", "06140101901013", "06140101901013", "1234", {}},
        {R"({"tipoDocumento":"13","numDocumento":"01234567-8","nit":"0614-010190-101-3"})", "012345678",
         "06140101901013", {}, "012345678"},
        {R"({"tipoDocumento":"36","numDocumento":"0614-010190-101-3"})", "06140101901013", "06140101901013", {}, {}},
        {R"({"tipoDocumento":"36","numDocumento":"12-34"})", "1234", "1234", {}, {}},
        {R"({"tipoDocumento":"03","numDocumento":"A 123-45"})", "A12345", {}, {}, {}},
        {R"({"numDocumento":"12345"})", "12345", {}, {}, {}},
        {R"({"numDocumento":"0614-010190-101-3"})", "06140101901013", "06140101901013", {}, {}},
        {R"({"nit":"123","nrc":"  "})", "123", "123", {}, {}},
        {R"({"tipoDocumento":"36","numDocumento":"0614-010190-101-3","nit":"01234567-8"})", "06140101901013", {},
         {}, "012345678"},
        {R"({})", "", {}, {}, {}},
    };
    for (const auto& c : cases) {
        // The counterparty block is passed directly, not a whole DTE with an emisor in it.
        const SubjectDocuments d = UtilsModel::get_dte_subject_documents_priority(J(c.block), "03", true);
        EXPECT_EQ(d.subject_document, c.subject) << c.block;
        EXPECT_EQ(d.nit, c.nit) << c.block;
        EXPECT_EQ(d.nrc, c.nrc) << c.block;
        EXPECT_EQ(d.dui, c.dui) << c.block;
    }
}

}  // namespace
}  // namespace fiscora
