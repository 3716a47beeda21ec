/*
 * Checks the rules behind an account registration window without opening one: ids joined with
 * "::", typed digits, saving one account form, and placing a Next button. The account tests share
 * a fixture whose state, form, text maps and provider settings go together into
 * save_current_email_data, after which saved() reads the entry back as JSON. The button tests
 * first check the geometry as plain integers, then drive the retrying positioner through a fake
 * scheduler that records delays instead of waiting.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "fiscora/models/register_base_core.h"

using namespace fiscora;

namespace {

TEST(RegisterBaseIid, BuildersAndParserAgree) {
    const std::string rule = iid_rule("a@b.com", "DOWNLOAD_RULES", "DTE_TYPES_SALES");
    EXPECT_EQ(rule, "a@b.com::RUL::DOWNLOAD_RULES::DTE_TYPES_SALES");
    const ParsedIid r = parse_iid(rule);
    EXPECT_EQ(r.type, "rule");
    EXPECT_EQ(r.email, "a@b.com");
    EXPECT_EQ(r.kind, "DOWNLOAD_RULES");
    EXPECT_EQ(r.rule_id, "DTE_TYPES_SALES");

    const ParsedIid g = parse_iid(iid_group("a@b.com", "DOWNLOAD_RULES"));
    EXPECT_EQ(g.type, "group");
    EXPECT_EQ(g.email, "a@b.com");
    EXPECT_EQ(g.group, "DOWNLOAD_RULES");

    // Text without "::" is read as an account id, and its email is trimmed and lower-cased.
    const ParsedIid a = parse_iid(" Ana@X.com ");
    EXPECT_EQ(a.type, "account");
    EXPECT_EQ(a.email, "ana@x.com");
}

TEST(RegisterBaseIid, UnknownShapeIsReportedOnStandardOutput) {
    // Capturing must start before the call, because parse_iid prints while it runs.
    // GetCapturedStdout ends the capture and hands over the text.
    testing::internal::CaptureStdout();
    const ParsedIid u = parse_iid("a@b.com::GRP");
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(u.type, "unknown");
    EXPECT_EQ(u.raw, "a@b.com::GRP");
    EXPECT_NE(out.find("Unknown IID format:"), std::string::npos);
    EXPECT_NE(out.find("a@b.com::GRP"), std::string::npos);
    // A rule marker in the wrong place is not a rule.
    testing::internal::CaptureStdout();
    EXPECT_EQ(parse_iid("a@b.com::X::K::R").type, "unknown");
    // The text is dropped, but the call is still needed: gtest allows one stdout capture at a
    // time, so an open one would break the next CaptureStdout.
    testing::internal::GetCapturedStdout();
}

TEST(RegisterBaseKeys, NumericAndPhoneChecks) {
    struct Case {
        const char* text;
        bool zero_ok;
        bool empty_ok;
        bool expected;
    };
    // With zero_ok false, a text of zeros alone fails whatever its length, while "10" passes.
    // Empty text follows empty_ok. A letter or a sign fails even with both flags on.
    const Case cases[] = {
        {"0", false, true, false}, {"00", false, true, false}, {"10", false, true, true},
        {"0", true, true, true},   {"", true, true, true},     {"", true, false, false},
        {"1a", true, true, false}, {"-1", true, true, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(validate_numeric_input(c.text, c.zero_ok, c.empty_ok), c.expected) << c.text;
    // The number is optional, so empty passes. "2222-333" has eight characters and still fails:
    // length alone is not enough.
    EXPECT_TRUE(validate_phone_number(""));
    EXPECT_TRUE(validate_phone_number("22223333"));
    EXPECT_FALSE(validate_phone_number("222233334"));
    EXPECT_FALSE(validate_phone_number("2222-333"));
}

TEST(RegisterBaseThemes, EighteenNamesInTwoStyles) {
    const auto& styles = THEMES_BY_STYLE();
    ASSERT_EQ(styles.size(), 2u);
    EXPECT_EQ(styles[0].first, "dark");
    EXPECT_EQ(styles[0].second.size(), 5u);
    EXPECT_EQ(styles[1].first, "light");
    EXPECT_EQ(styles[1].second.size(), 13u);
    EXPECT_EQ(styles[1].second.front(), "litera");
    EXPECT_EQ(styles[1].second.back(), "cerculean");
}

// gtest builds a new fixture for each test, so accounts saved in one test do not reach the next.
class AccountSave : public testing::Test {
protected:
    AccountSave() {
        // The Spanish and the English text lead to the same key, so a form value is recognised in
        // either language.
        maps.translations_mapping = {{"Otro", "other"}, {"Other", "other"},
                                     {"Contraseña de Aplicación", "app_password"},
                                     {"App Password", "app_password"}};
        maps.status_mapping = {{"Activo", "active"}, {"Inactivo", "inactive"}};
        maps.security_type_options = {{"SSL", "SSL"}, {"STARTTLS", "STARTTLS"}, {"Ninguno", "NONE"}};
        maps.ui_to_db_mapping = {{"Emisor", "sender"}, {"Receptor", "receiver"}};
        providers.google_imap_server = "imap.gmail.com";
        state.email_selected = "ana@x.com";
        form.status = "Activo";
        form.authentication_method = "Contraseña de Aplicación";
    }
    // Throws when the address has no entry. The result is a separate object, so call it again
    // after each save.
    JsonObject saved() const { return state.email_accounts.at("ana@x.com").to_json(); }

    EmailAccountsState state;
    AccountFormValues form;
    AccountTextMaps maps;
    EmailProviderSettings providers;
};

TEST_F(AccountSave, OtherProviderTakesPortFromSecurityType) {
    form.provider = "Otro";
    form.imap_server = "mail.x.com";
    form.security_type = "STARTTLS";
    // An empty port is filled from the security type: STARTTLS gives "143", and the SSL default
    // below gives "993".
    form.port = "";
    ASSERT_TRUE(save_current_email_data(state, form, maps, providers));
    JsonObject e = saved();
    EXPECT_EQ(e.at("email_provider"), "Other");
    EXPECT_EQ(e.at("port"), "143");
    EXPECT_EQ(e.at("security_type"), "STARTTLS");
    EXPECT_EQ(e.at("imap_server"), "mail.x.com");
    EXPECT_EQ(e.at("email"), "ana@x.com");
    EXPECT_EQ(e.at("status"), "Active");
    EXPECT_EQ(e.at("authentication_method"), "App Password");
    EXPECT_FALSE(e.contains("mailboxes"));

    // Only provider and status are set here. The missing security type becomes SSL, and a status
    // that status_mapping does not know is saved as "Inactive".
    AccountFormValues bare;
    bare.provider = "Otro";
    bare.status = "Deshabilitado";
    ASSERT_TRUE(save_current_email_data(state, bare, maps, providers));
    e = saved();
    EXPECT_EQ(e.at("security_type"), "SSL");
    EXPECT_EQ(e.at("port"), "993");
    EXPECT_EQ(e.at("imap_server"), "");
    EXPECT_EQ(e.at("status"), "Inactive");
}

TEST_F(AccountSave, NamedProviderAndPasswordSpaces) {
    form.provider = "Google";
    // Inner spaces go as well as outer ones.
    form.app_password = " ab cd ";
    form.authentication_method = "OAuth2";
    ASSERT_TRUE(save_current_email_data(state, form, maps, providers));
    const JsonObject e = saved();
    EXPECT_EQ(e.at("imap_server"), "imap.gmail.com");
    // A named provider stores its port as a number, whereas the "Otro" path stores text, so
    // readers must accept both.
    ASSERT_TRUE(e.at("port").is_int64());
    EXPECT_EQ(e.at("port").as_int64(), 993);
    EXPECT_EQ(e.at("app_password"), "abcd");
    EXPECT_EQ(e.at("authentication_method"), "OAuth2");
    EXPECT_FALSE(e.contains("security_type"));
}

TEST_F(AccountSave, NoProviderLeavesEntryUnchanged) {
    state.email_accounts["ana@x.com"] = AccountEntry::from_json({{"email_provider", "Yahoo"}});
    form.provider = "";
    EXPECT_FALSE(save_current_email_data(state, form, maps, providers));
    EXPECT_EQ(saved(), (JsonObject{{"email_provider", "Yahoo"}}));
}

TEST_F(AccountSave, MailboxesOnlyWhenPresentAndSharedWithSelection) {
    form.provider = "Yahoo";
    form.inbox_active = true;
    form.sent_active = false;
    // An unknown or empty source falls back by mailbox: "receiver" for INBOX, "sender" for SENT.
    form.inbox_source = "desconocido";
    form.sent_source = "";
    state.email_accounts["ana@x.com"] =
        AccountEntry::from_json({{"mailboxes", JsonObject()}, {"token_note", "kept"}});
    ASSERT_TRUE(save_current_email_data(state, form, maps, providers));
    JsonObject e = saved();
    EXPECT_EQ(e.at("token_note"), "kept");
    const JsonObject& boxes = e.at("mailboxes").as_object();
    EXPECT_EQ(boxes.at("INBOX"), (JsonObject{{"active", true}, {"source", "receiver"}, {"is_default", 1}}));
    EXPECT_EQ(boxes.at("SENT"), (JsonObject{{"active", false}, {"source", "sender"}, {"is_default", 1}}));

    // A non-empty selection becomes the entry's mailboxes: later changes show in both.
    auto selection = std::make_shared<JsonObject>(JsonObject{{"Archive", JsonObject{{"active", true}}}});
    state.selected_mailboxes["ana@x.com"] = selection;
    form.sent_source = "Emisor";
    ASSERT_TRUE(save_current_email_data(state, form, maps, providers));
    // Comparing shared pointers compares addresses, so this proves that both places hold one
    // object and not two equal ones.
    EXPECT_EQ(state.email_accounts.at("ana@x.com").mailboxes, selection);
    EXPECT_TRUE(selection->contains("INBOX"));
    (*selection)["Later"] = 1;
    EXPECT_TRUE(saved().at("mailboxes").as_object().contains("Later"));
    EXPECT_EQ(saved().at("mailboxes").at("SENT").at("source"), "sender");
}

TEST_F(AccountSave, DteTypeSelectionsAreCopiedWhenNotEmpty) {
    form.provider = "Microsoft";
    state.selected_dte_types_sales["ana@x.com"] = JsonArray{"01", "03"};
    state.selected_dte_types_purchases["ana@x.com"] = JsonArray{};
    ASSERT_TRUE(save_current_email_data(state, form, maps, providers));
    const JsonObject e = saved();
    EXPECT_EQ(e.at("dte_types_sales"), (JsonArray{"01", "03"}));
    EXPECT_FALSE(e.contains("dte_types_purchases"));
    EXPECT_EQ(e.at("imap_server"), "outlook.office365.com");
}

TEST(NextPlacement, PositionFromContentEdgeAndStrip) {
    NextPlacementInput in;
    // All five flags start true; clearing strip_shown alone at the end is enough to get no
    // position.
    in.active = in.has_active_form = in.form_shown = in.strip_shown = in.measured_shown = true;
    in.button_width = 100;
    in.button_height = 30;
    in.strip_width = 900;
    in.strip_height = 60;
    struct Case {
        int edge;
        int strip_height;
        NextPosition expected;
    };
    // x fits edge - width - 15, with the edge capped at the strip width: 800 gives 685, 1000
    // counts as 900 and gives 785, and 110 would give -5, so it becomes 0. Lowering the strip from
    // 60 to 40 takes y from 5 to 0.
    const Case cases[] = {{800, 60, {685, 5}}, {1000, 60, {785, 5}}, {110, 60, {0, 5}}, {800, 40, {685, 0}}};
    for (const auto& c : cases) {
        in.right_edge = c.edge;
        in.strip_height = c.strip_height;
        EXPECT_EQ(compute_next_position(in), c.expected) << c.edge;
    }
    in.right_edge = 99;  // content narrower than the button
    EXPECT_FALSE(compute_next_position(in));
    in.right_edge = 800;
    in.strip_shown = false;
    EXPECT_FALSE(compute_next_position(in));
}

TEST(NextPlacement, ContentEdgeIsTheFarthestDescendant) {
    // A box reaches its first number plus the larger of the next two, and a child's offset counts
    // from its parent. The first child ends at 10 + 120, the nested one at 50 + 300 + 20, beyond
    // the form's own 300.
    WidgetBox form{0, 300, 200, {}};
    form.children.push_back({10, 100, 120, {}});                      // 130
    form.children.push_back({50, 80, 40, {{300, 20, 20, {}}}});       // 50 + 320
    EXPECT_EQ(content_right_edge(form), 370);
    EXPECT_EQ(content_right_edge(WidgetBox{0, 0, 250, {}}), 250);
}

// Stands in for the window's timer. Jobs sit in a map under rising ids, so drain() runs them in
// the order they were queued, whatever their delay.
class FakeScheduler : public PlacementScheduler {
public:
    JobId when_idle(std::function<void()> job) override { return add(0, std::move(job)); }
    JobId after(int ms, std::function<void()> job) override {
        delays.push_back(ms);
        return add(ms, std::move(job));
    }
    void cancel(JobId id) override { jobs.erase(id); }
    // Runs queued jobs until none is left.
    void drain() {
        while (!jobs.empty()) {
            auto it = jobs.begin();
            // The job leaves the map before it runs, because it may queue or cancel jobs itself.
            // Cancelling its own id then finds nothing and cannot destroy the function while it is
            // running.
            auto job = std::move(it->second);
            jobs.erase(it);
            job();
        }
    }
    std::map<JobId, std::function<void()>> jobs;
    std::vector<int> delays;

private:
    JobId add(int, std::function<void()> job) {
        jobs.emplace(++next, std::move(job));
        return next;
    }
    JobId next = 0;
};

TEST(NextPlacement, RetriesUntilPlacedOrGivesUpAfterEleven) {
    FakeScheduler scheduler;
    int calls = 0;
    // Succeeds on the sixth call. The five failures before it each ask for a 35 ms delay, and the
    // first try adds none to delays.
    NextButtonPositioner settles(scheduler, [&] { return ++calls == 6; });
    settles.set_active(true);
    settles.schedule();
    scheduler.drain();
    EXPECT_EQ(calls, 6);
    EXPECT_EQ(scheduler.delays, std::vector<int>(5, 35));

    // A callback that keeps failing must end after eleven tries; without that limit drain() would
    // loop forever.
    FakeScheduler never;
    int tries = 0;
    NextButtonPositioner fails(never, [&] { ++tries; return false; });
    fails.set_active(true);
    fails.schedule();
    never.drain();
    EXPECT_EQ(tries, 11);
}

TEST(NextPlacement, OneJobPendingAndNothingWhileInactive) {
    FakeScheduler scheduler;
    int calls = 0;
    NextButtonPositioner positioner(scheduler, [&] { ++calls; return true; });
    positioner.schedule();
    EXPECT_TRUE(scheduler.jobs.empty());
    positioner.set_active(true);
    positioner.schedule();
    positioner.schedule();
    positioner.schedule();
    EXPECT_EQ(scheduler.jobs.size(), 1u);
    scheduler.drain();
    EXPECT_EQ(calls, 1);
    // A finished run does not block a new one; stop() then has to cancel the job still waiting.
    positioner.schedule();
    positioner.stop();
    EXPECT_TRUE(scheduler.jobs.empty());
}

}  // namespace
