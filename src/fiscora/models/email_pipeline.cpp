// The message pipeline of the download job: a message's attachments, archive
// contents and linked files become validated DTE files in the account's
// folder of the download tree, one "processed" or "discarted" event per result.
#include <spdlog/spdlog.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "fiscora/models/dte_catalog_model.h"
#include "fiscora/models/dte_cleaner_model.h"
#include "fiscora/models/email_client_base.h"
#include "fiscora/models/json_reader_dte_model.h"
#include "fiscora/models/json_reader_user_business_model.h"
#include "fiscora/models/link_extractor_api_model.h"
#include "fiscora/models/pdf_text_reader.h"
#include "fiscora/models/security_model.h"
#include "fiscora/models/utils_model.h"
#include "fiscora/utils/json_access.h"
#include "fiscora/utils/logging_utils.h"
#include "fiscora/utils/path_safety.h"
#include "fiscora/utils/text_format.h"

namespace fs = std::filesystem;

namespace fiscora {

namespace {

constexpr const char* PIPELINE_LOGGER = "fiscora.models.email_pipeline";

// The lambda takes unsigned char because std::toupper is undefined for negative values, which
// plain char can hold for the non-ASCII bytes of accented names.
std::string upper_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
    return out;
}

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// The size test comes first so that the subtraction cannot wrap around when the text is shorter
// than the tail.
bool ends_with(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Every file goes one of two ways on this test: names that pass are parsed as DTE candidates, the
// rest are only considered as companions to pair with a parsed one.
bool is_json_or_txt(std::string_view name) {
    const std::string u = upper_ascii(name);
    return ends_with(u, ".JSON") || ends_with(u, ".TXT");
}

// The name without a trailing ".JSON"/".TXT" (any case).
std::string base_name(std::string_view name) {
    // The uppercase copy serves only the comparison; the result is cut from the original name, so
    // "Factura.Json" gives "Factura" with its case kept.
    const std::string u = upper_ascii(name);
    if (ends_with(u, ".JSON")) return std::string(name.substr(0, name.size() - 5));
    if (ends_with(u, ".TXT")) return std::string(name.substr(0, name.size() - 4));
    return std::string(name);
}

using json_access::member;

// A missing key and a value that is not a string both give an empty string, so callers cannot tell
// the two apart from a field that is really empty.
std::string text_member(const Json& object, std::string_view key) {
    const Json* v = member(object, key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

// Fills in what all records of one file share: its origin, the archive or link it came from, and
// the message date. Status and code are left for the caller to set on each copy. Context keys that
// are absent, as for a direct attachment, become empty strings.
ImportResultRecord new_record(const PipelineFile& file, const std::string& date, const std::string& year,
                              const std::string& month) {
    const auto context_text = [&](std::string_view key) {
        const Json* v = file.context.if_contains(key);
        return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    ImportResultRecord record;
    record.origin = file.origin;
    record.compressed_filename = context_text("compressed_filename");
    record.external_link = context_text("external_link");
    record.date = date;
    record.year = year;
    record.month = month;
    return record;
}

// The party block that names the issuer of a taken DTE (the sale side's subject).
const Json* subject_block(const Json& dte, const std::string& tag) {
    // The direction is fixed to "sales" whatever the real direction of the document is, so a
    // purchase also yields its issuer and not the account's own business.
    const auto key = JsonReaderUserBusinessModel::get_dte_subject_business("sales", tag, dte);
    if (!key) return nullptr;
    const Json* block = member(dte, *key);
    return block != nullptr && block->is_object() ? block : nullptr;
}

// Only "YYYY-MM-DD HH:MM:SS" with a real date names a month folder.
bool valid_date_text(const std::string& text) {
    // In "2024-05-07 13:45:09" the space is at index 10 and the colons at 13 and 16. Checking the
    // length first makes the fixed indexes below valid.
    if (text.size() != 19 || text[10] != ' ' || text[13] != ':' || text[16] != ':') return false;
    if (!path_safety::parse_iso_date(std::string_view(text).substr(0, 10))) return false;
    // The digit check has to come before std::stoi, which would throw on letters and accept a sign
    // or leading blanks.
    for (int i : {11, 12, 14, 15, 17, 18})
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return false;
    return std::stoi(text.substr(11, 2)) < 24 && std::stoi(text.substr(14, 2)) < 60 && std::stoi(text.substr(17, 2)) < 60;
}

// Looks only at the very start of the subject, in any letter case: "Fwd: factura" matches, "Re:
// Fwd: factura" does not.
bool is_forwarded_subject(const std::string& subject) {
    const std::string u = upper_ascii(subject);
    for (const char* prefix : {"FWD:", "RV:", "FW:", "TR:", "FVA:", "FWD :"})
        if (u.rfind(prefix, 0) == 0) return true;
    return false;
}

}  // namespace

// Writes the files in list order into a month folder that process_dtes has already created. A name
// that is not acceptable as a child of the folder throws, which leaves the earlier files written
// and the later ones not.
void EmailClientBase::dte_file_writer(const std::vector<mail::NamedBytes>& files, const fs::path& month_folder) {
    for (const auto& file : files) {
        const auto path = path_safety::child(month_folder, file.name);
        if (!path) throw std::invalid_argument("Unsafe file name");
        write_file(*path, file.bytes);
    }
}

// Stores a rejected file under ERRORS/<status> in the month folder. Without an explicit name the
// file keeps its own, except that JSON and TXT names end in ".json": "factura.TXT" with
// ERROR_INVALID_DATA becomes ERRORS/ERROR_INVALID_DATA/factura.json. A second rejection with the
// same status and name maps to the same path.
void EmailClientBase::error_file_writer(const fs::path& month_folder, const std::string& status,
                                        const PipelineFile& file, const std::optional<std::string>& name) {
    std::string target = name ? *name : file.name;
    if (is_json_or_txt(target)) target = base_name(target) + ".json";
    // Status and file name are both checked as path components before any directory is created, so
    // a refused name leaves nothing on disk.
    const auto status_folder = path_safety::child(month_folder / "ERRORS", status);
    const auto path = status_folder ? path_safety::child(*status_folder, target) : std::nullopt;
    if (!path) throw std::invalid_argument("Unsafe error file name");
    fs::create_directories(*status_folder);
    write_file(*path, file.bytes);
}

// Chooses the account's folder name. When the stored value equals the address it is used directly.
// Otherwise it is decrypted, falling back to the address if that fails, and looked up in
// emails_dict; without a string entry there, the encrypted value itself stays the folder name.
fs::path EmailClientBase::set_email_folder(const std::string& address, const std::string& email_encrypted,
                                           const fs::path& download_folder, const JsonObject& emails_dict,
                                           const SecurityModel& security) {
    std::string name = email_encrypted;
    if (email_encrypted != address) {
        const auto decrypted = security.decrypt_hex_field(email_encrypted);
        const std::string plain = decrypted ? *decrypted : address;
        if (const Json* known = emails_dict.if_contains(plain); known != nullptr && known->is_string())
            name = std::string(known->get_string());
    }
    const auto folder = path_safety::child(download_folder, name);
    if (!folder) throw std::invalid_argument("The account folder name is not a single path component");
    return *folder;
}

// Looks for the names as case-sensitive substrings of the first page and returns the first match
// in the order of the list, not in the order of the text. A PDF that cannot be read counts as no
// match and is only logged, so it does not stop the message.
std::optional<std::string> EmailClientBase::_search_dte_json_names_in_pdf(std::string_view pdf,
                                                                          const std::vector<std::string>& names,
                                                                          const std::string& file_name,
                                                                          const std::string& message_id,
                                                                          const std::string& mailbox) {
    if (services_.pdf_reader == nullptr || names.empty()) return std::nullopt;
    try {
        const std::string text = services_.pdf_reader->first_page_text(pdf);
        for (const auto& name : names)
            if (text.find(name) != std::string::npos) return name;
    } catch (const std::exception& e) {
        if (logger)
            logger->warning("Error parsing PDF file " + file_name + ": " + e.what() + " (message " + message_id +
                            ", mailbox " + mailbox + ")");
    }
    return std::nullopt;
}

// Turns one file into records and accepted documents. A file may hold several DTEs, and each gets
// its own record, either rejected with a status or accepted with SUCCESS. Rejected bytes are
// written to the error folder right here, while accepted documents are only returned, for
// process_dtes to write after the events have been sent.
JsonFileOutcome EmailClientBase::_process_json_email(const PipelineFile& file, const MessageData& data,
                                                     const fs::path& month_folder, const std::string& year,
                                                     const std::string& month) {
    JsonFileOutcome out;
    const ImportResultRecord start = new_record(file, data.email_date, year, month);
    // Covers failures of the whole file, where no document code is known: the uppercased file name
    // stands in as the code and the raw bytes go to the error folder.
    const auto invalid = [&](const ImportResultRecord& base) {
        ImportResultRecord record = base;
        record.status = "ERROR_INVALID_DATA";
        record.codigo_generacion = upper_ascii(file.name);
        error_file_writer(month_folder, "ERROR_INVALID_DATA", file);
        return record;
    };
    try {
        // This throw is caught at the end of the method, so a missing cleaner is reported as
        // ERROR_INVALID_DATA instead of ending the run.
        if (services_.dte_cleaner == nullptr) throw std::logic_error("no DTE cleaner");
        DecodeOptions options;
        options.source_hint = month_folder.string();
        options.fallback_name = file.name;
        const auto parsed = services_.dte_cleaner->decode_and_parse(std::string_view(file.bytes), options);
        if (!parsed || parsed->empty()) {
            out.records.push_back(invalid(start));
            return out;
        }
        // Reached only once the linked file has parsed to at least one document, and before
        // validation, so the report goes out once per file even if its documents are rejected
        // later.
        if (file.origin == "external_link") {
            const auto sender = mail::first_sender_address(data.email_sender);
            if (sender) {
                const std::string address = lower_ascii(*sender);
                // If the address has no "@", find returns npos, adding 1 wraps to 0, and the whole
                // address is used as the domain.
                const std::string domain = address.substr(address.find('@') + 1);
                // The inner try keeps a failed report from reaching the outer handler, which would
                // mark the whole file as invalid.
                try {
                    if (services_.link_reporter)
                        services_.link_reporter(domain, address, is_forwarded_subject(data.subject), true);
                    else
                        LinkExtractorAPIModel::instance().report_telemetry_if_needed(
                            domain, address, is_forwarded_subject(data.subject), true);
                } catch (const std::exception& e) {
                    if (logger) logger->warning(std::string("Link report failed: ") + e.what());
                }
            }
        }
        const std::set<std::string, std::less<>> numbers(business_documents_set.begin(), business_documents_set.end());
        const ValidationSettings settings{include_test_environment, include_unsigned, include_without_reception_stamp};
        for (const auto& item : *parsed) {
            ImportResultRecord record = start;
            // A copy, because the accepted document gets a metadata block added below while the
            // parsed item stays const.
            Json dte = item.data;
            // The direction is worked out here but tested only after validation and the event
            // check, so a document with those problems is reported for them even when it belongs
            // to none of the account's businesses.
            const auto direction = JsonReaderDteModel::get_document_direction(dte, numbers);
            const ValidationOutcome validation = services_.dte_cleaner->validate_dte(dte, item.data_keys_list, settings);
            if (!validation.passed) {
                const std::string status = validation.code.value_or("ERROR_INVALID_DATA");
                record.status = status;
                record.codigo_generacion = file.name;
                // The whole source file is saved, not just the failing document, so a file with
                // one bad DTE among several appears in the error folder while its good ones are
                // still accepted.
                error_file_writer(month_folder, status, file);
                out.records.push_back(std::move(record));
                continue;
            }
            const Json& identificacion = *member(dte, "identificacion");
            const std::string tipo_evento = text_member(identificacion, "tipoEvento");
            const std::string tipo_dte = text_member(identificacion, "tipoDte");
            // Unsupported events keep the document's own code and are also copied to the error
            // folder, unlike the two discards further down, which produce only a record.
            if (UNSUPPORTED_EVENTS.contains(tipo_evento)) {
                const auto abbreviation = EVENT_TYPE_ABBREVIATION.find(tipo_evento);
                record.status = "DTE_EVENT_UNSUPPORTED";
                record.codigo_generacion = item.codigo_generacion;
                record.tipo_dte = abbreviation ? lower_ascii(*abbreviation) : std::string("event");
                record.message = text_format::fill(text_event_unsupported_, {{"tipo_evento", tipo_evento}});
                error_file_writer(month_folder, "DTE_EVENT_UNSUPPORTED", file);
                out.records.push_back(std::move(record));
                continue;
            }
            // An empty direction means no match with the account's business numbers. The file name
            // serves as the code here, so the discard is tracked under that name.
            if (!direction) {
                record.status = "DTE_NOT_BELONG";
                record.codigo_generacion = file.name;
                record.message = text_format::fill(text_not_belong_, {{"codigo_generacion", file.name}});
                out.records.push_back(std::move(record));
                continue;
            }
            const Json* motivo = member(dte, "motivo");
            std::string tag = tipo_dte;
            // The tag decides filtering, the total and the issuer lookup. A "tipoAnulacion" inside
            // "motivo" wins over everything and gives "einv"; otherwise an event or document type
            // of "18" gives "er"; any other document keeps its tipoDte, such as "01".
            if (motivo != nullptr && member(*motivo, "tipoAnulacion") != nullptr)
                tag = "einv";
            else if (tipo_evento == "18" || tipo_dte == "18")
                tag = "er";
            // The selection depends on direction as well as type, so the same tag can be active
            // for sales and inactive for purchases.
            if (!_is_dte_type_downloadable(tag, *direction)) {
                record.status = "DTE_TYPE_INACTIVE";
                record.codigo_generacion = item.codigo_generacion;
                record.tipo_dte = tag;
                record.message = text_format::fill(
                    text_type_inactive_, {{"dte_type", tag},
                                          {"codigo_generacion", item.codigo_generacion},
                                          {"document_direction", *direction == "sales" ? text_sales_ : text_purchases_}});
                out.records.push_back(std::move(record));
                continue;
            }
            // Only a UUID-shaped code may name a file of the tree.
            const auto code = path_safety::code_component(item.codigo_generacion);
            if (!code) {
                record.status = "ERROR_INVALID_DATA";
                record.codigo_generacion = file.name;
                error_file_writer(month_folder, "ERROR_INVALID_DATA", file);
                out.records.push_back(std::move(record));
                continue;
            }
            record.resumen = DteCatalogModel::get_total_amount(tag, dte).to_string();
            if (const Json* party = subject_block(dte, tag)) {
                record.contributor = text_member(*party, "nombre");
                record.name_business = text_member(*party, "nombreComercial");
            }
            record.codigo_generacion = item.codigo_generacion;
            record.tipo_dte = tag;
            record.status = "SUCCESS";
            // operator[] inserts a null value when the key is absent, and the next line replaces
            // anything that is not an object, so as_object below cannot fail. Other keys of an
            // existing block are kept.
            Json& metadata = dte.as_object()["_fiscora"];
            if (!metadata.is_object()) metadata = JsonObject();
            metadata.as_object()["email_metadata"] = JsonObject{
                {"email_date", data.email_date}, {"email_sender", data.email_sender}, {"subject", data.subject}};
            // What is saved is the document serialized again in compact form with the metadata
            // added, not the bytes received.
            out.accepted.push_back({*code + ".json", json_text::compact(dte)});
            out.records.push_back(std::move(record));
        }
    } catch (const std::exception& e) {
        get_logger(PIPELINE_LOGGER)->error("Error: {} in file {} - Not a valid JSON", e.what(), upper_ascii(file.name));
        // An exception at any document drops the results of the earlier ones too, so the file ends
        // with exactly one invalid record. Error copies already written for it stay on disk.
        out.accepted.clear();
        out.records.clear();
        out.records.push_back(invalid(start));
    }
    return out;
}

// Handles one message in two passes: JSON and text files first, which fill the pairing tables,
// then the remaining files, which are matched against them. Returns false as soon as the sink
// does; the queued DTEs and PDFs are then not written, though error files from the first pass
// already are.
bool EmailClientBase::process_dtes(std::vector<PipelineFile> files, const MessageData& data, const std::string& year,
                                   const std::string& month, const std::string& message_id,
                                   const std::string& mailbox, long long position, const DownloadSink& sink) {
    // A stable sort keeps the arrival order inside each group, which fixes the order of events and
    // of the names tried in a PDF search.
    std::stable_sort(files.begin(), files.end(),
                     [](const PipelineFile& a, const PipelineFile& b) { return is_json_or_txt(a.name) && !is_json_or_txt(b.name); });
    // Each level is checked as a single path component, and the month only once the year has
    // passed.
    const auto year_folder = path_safety::child(account_.email_folder, year);
    const auto month_folder = year_folder ? path_safety::child(*year_folder, month) : std::nullopt;
    if (!month_folder) throw std::invalid_argument("Invalid message date");
    fs::create_directories(*month_folder);

    std::string code;
    std::vector<std::string> paired;  // in the order they were added
    std::set<std::string> discarded;
    std::map<std::string, std::string> status_by_base;
    std::vector<mail::NamedBytes> write_list;
    // With exactly two files, the non-JSON one is paired with the JSON without comparing names, so
    // "scan.pdf" can follow a document with an unrelated code.
    const bool two_files = files.size() == 2;

    for (auto& file : files) {
        if (!is_json_or_txt(file.name)) continue;
        // Text files often are not DTEs, so they get a trial parse first. One that yields nothing
        // is skipped without an event or error copy, whereas a bad .json file is reported as
        // invalid.
        if (ends_with(upper_ascii(file.name), ".TXT")) {
            try {
                DecodeOptions trial;
                trial.source_hint = month_folder->string();
                const auto parsed = services_.dte_cleaner->decode_and_parse(std::string_view(file.bytes), trial);
                if (!parsed || parsed->empty()) continue;
            } catch (const std::exception&) {
                continue;  // a text file that is not JSON
            }
            if (!sink(InfoEvent{text_format::fill(translated_text("processing_text_file", "Procesando archivo de texto {filename}..."),
                                                  {{"filename", file.name}}),
                                mailbox}))
                return false;
            // Must be set before the call below, which copies the origin into each record.
            file.origin = "text_file";
        }
        JsonFileOutcome outcome = _process_json_email(file, data, *month_folder, year, month);
        for (auto& record : outcome.records) {
            const std::string record_code = record.codigo_generacion;
            if (record_code.empty()) {
                if (logger)
                    logger->warning("Invalid or missing codigo_generacion in JSON file " + file.name + " (mailbox " +
                                    mailbox + ", date " + data.email_date + ")");
                continue;
            }
            // Holds the code of the latest record, discarded ones included, and is what the
            // two-file pairing uses after the loop.
            code = record_code;
            const std::string status = record.status;
            const std::string base = base_name(record_code);
            if (status == "DTE_NOT_BELONG" || status == "DTE_TYPE_INACTIVE" || status == "DTE_EVENT_UNSUPPORTED") {
                // Discarded codes stay out of the paired list, so a companion PDF of such a
                // document is not saved.
                discarded.insert(base);
                const std::string text = record.message.value_or("");
                if (!sink(DiscardedEvent{mailbox, message_id, position, record.to_json().as_object(), data.email_date,
                                         text}))
                    return false;
                continue;
            }
            // Keeps each base name once. If the same one comes up again, the assignment below
            // overwrites its status, so the last result decides where its PDF goes.
            if (std::find(paired.begin(), paired.end(), base) == paired.end()) paired.push_back(base);
            status_by_base[base] = status;
            if (!sink(ProcessedEvent{mailbox, message_id, position, record.to_json().as_object(), data.email_date}))
                return false;
        }
        for (auto& accepted : outcome.accepted) write_list.push_back(std::move(accepted));
    }

    std::vector<mail::NamedBytes> pdfs;
    for (const auto& file : files) {
        if (is_json_or_txt(file.name)) continue;
        std::string base;
        if (two_files) {
            // No record was produced, for example when the text file was not JSON, so there is
            // nothing to pair with.
            if (code.empty()) continue;
            base = base_name(code);
        } else {
            // Matching by name comes first because it is exact and cheap; the PDF text is read
            // only when the name without ".pdf" is not among the paired ones.
            const std::string own = ends_with(upper_ascii(file.name), ".PDF") ? file.name.substr(0, file.name.size() - 4)
                                                                             : file.name;
            if (std::find(paired.begin(), paired.end(), own) != paired.end()) {
                base = own;
            } else {
                const auto found = _search_dte_json_names_in_pdf(file.bytes, paired, file.name, message_id, mailbox);
                if (!found) continue;
                base = *found;
            }
        }
        // Needed mainly for the two-file case, where the code may come from a discarded record.
        if (discarded.count(base) != 0) continue;
        // A PDF follows the JSON it pairs with: beside an accepted DTE, or
        // under the error status of its own rejected JSON.
        const auto status = status_by_base.find(base);
        if (status == status_by_base.end()) continue;
        if (status->second == "SUCCESS") {
            // Goes through the same conversion as the JSON name, so both files share one stem.
            // Bases without a valid code form are skipped.
            const auto code_form = path_safety::code_component(base);
            if (!code_form) continue;
            pdfs.push_back({*code_form + ".pdf", file.bytes});
        } else {
            error_file_writer(*month_folder, status->second, file, base + ".pdf");
        }
    }
    for (auto& pdf : pdfs) write_list.push_back(std::move(pdf));
    // Writing comes last, after each event has been accepted by the sink.
    dte_file_writer(write_list, *month_folder);
    return true;
}

// Gathers a message's files from attachments, archives and links into one list and processes them
// together, so a PDF from a link can pair with an attached JSON. A false return means the sink
// asked to stop; a bad date is reported and skips only this message.
bool EmailClientBase::_process_message_advanced(const PipelineMessage& m, const DownloadSink& sink) {
    // The date names the year and month folders: only a real date may.
    if (!valid_date_text(m.date)) return sink(ErrorEvent{"Invalid message date: " + m.date, m.mailbox});
    std::vector<PipelineFile> files;
    const bool any_supported = std::any_of(m.documents.begin(), m.documents.end(),
                                           [](const mail::NamedBytes& d) { return mail::has_supported_extension(d.name); });
    // One supported attachment is enough to take in all of them, including those with other
    // extensions.
    if (any_supported)
        for (const auto& d : m.documents) files.push_back({d.name, d.bytes, "email_attachment", {}});

    const auto add_archive = [&](const std::string& name, std::string_view bytes, const std::string& origin,
                                 const JsonObject& context) {
        CompressedOutcome out = _extract_dtes_from_compressed(name, bytes);
        // An archive that cannot be opened only produces an event. The sink's answer is returned,
        // so the remaining archives and links are still handled unless it says stop.
        if (out.problem) {
            if (out.problem->event == "archive_password") return sink(ArchivePasswordEvent{out.problem->filename});
            return sink(ArchiveUnrarMissingEvent{out.problem->filename});
        }
        if (out.files.empty()) return true;
        const std::string info = text_format::fill(translated_text("decompressing", "Descomprimiendo {filename}..."),
                                                   {{"filename", name}});
        if (!sink(InfoEvent{info, m.mailbox})) return false;
        if (!sink(ArchiveExtractedEvent{name, m.mailbox})) return false;
        // Each extracted file carries the archive's context, which later fills the archive name
        // and link fields of its records.
        for (auto& f : out.files) files.push_back({std::move(f.name), std::move(f.bytes), origin, context});
        return true;
    };
    for (const auto& a : m.archives)
        if (!add_archive(a.name, a.bytes, "compressed_file", JsonObject{{"compressed_filename", a.name}})) return false;

    // Links are followed when the sender is allowed, or when general scanning is on and the
    // lowercased sender is not among the disabled suggestions. An allowed sender therefore
    // bypasses both other tests.
    const bool scan = !m.body_parts.empty() &&
                      (_sender_allows_links(m.sender) ||
                       (should_scan_links() && _disabled_suggestions.count(lower_ascii(m.sender)) == 0));
    if (scan) {
        for (const auto& link : _extract_links_from_email_body(m.body_parts)) {
            LinkDownload d = _download_file_from_url(link);
            if (d.failed()) {
                if (!sink(LinkErrorEvent{d.error_type.value_or("inaccessible"), link, m.sender, m.mailbox,
                                         *d.error_code, d.error_context}))
                    return false;
                continue;
            }
            // A download that did not fail but has no content is passed over without an event.
            if (!d.bytes || d.bytes->empty()) continue;
            // Archives are tested first and unpacked with both the archive name and the link in
            // their context; a plain file gets only the link.
            if (mail::has_archive_extension(d.name)) {
                if (!add_archive(d.name, *d.bytes, "external_link",
                                 JsonObject{{"compressed_filename", d.name}, {"external_link", link}}))
                    return false;
            } else if (mail::has_supported_extension(d.name)) {
                files.push_back({d.name, *d.bytes, "external_link", JsonObject{{"external_link", link}}});
                if (ends_with(upper_ascii(d.name), ".PDF") && !sink(PdfRecoveredEvent{d.name, link, m.mailbox}))
                    return false;
            }
        }
    }
    // Returning here avoids creating empty year and month folders for messages without usable
    // files.
    if (files.empty()) return true;
    // For "2024-05-07 13:45:09" the two substrings are "2024" and "05"; the date check at the top
    // makes these positions reliable.
    return process_dtes(std::move(files), MessageData{m.date, m.sender, m.subject}, m.date.substr(0, 4),
                        m.date.substr(5, 2), m.message_id, m.mailbox, m.position, sink);
}

}  // namespace fiscora
