#include "fiscora_pdf/mupdf_text_reader.h"

#include <mupdf/fitz.h>

#include <stdexcept>
#include <string>

namespace fiscora {

std::string MuPdfTextReader::first_page_text(std::string_view pdf) const {
    // One context per call: the job's thread reads one PDF at a time and
    // MuPDF contexts must not be shared between threads without locks.
    fz_context* ctx = fz_new_context(nullptr, nullptr, FZ_STORE_DEFAULT);
    if (ctx == nullptr) throw std::runtime_error("cannot create PDF context");
    // A broken attachment is an ordinary case; its text reaches the caller as the error.
    fz_set_error_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_set_warning_callback(ctx, [](void*, const char*) {}, nullptr);
    fz_stream* stream = nullptr;
    fz_document* doc = nullptr;
    fz_stext_page* page = nullptr;
    fz_buffer* buffer = nullptr;
    std::string text;
    std::string error;
    fz_var(stream);
    fz_var(doc);
    fz_var(page);
    fz_var(buffer);
    fz_try(ctx) {
        fz_register_document_handlers(ctx);
        stream = fz_open_memory(ctx, reinterpret_cast<const unsigned char*>(pdf.data()), pdf.size());
        doc = fz_open_document_with_stream(ctx, "application/pdf", stream);
        if (fz_count_pages(ctx, doc) < 1) fz_throw(ctx, FZ_ERROR_GENERIC, "document has no pages");
        page = fz_new_stext_page_from_page_number(ctx, doc, 0, nullptr);
        buffer = fz_new_buffer_from_stext_page(ctx, page);
        unsigned char* data = nullptr;
        const size_t size = fz_buffer_storage(ctx, buffer, &data);
        text.assign(reinterpret_cast<const char*>(data), size);
    }
    fz_always(ctx) {
        fz_drop_buffer(ctx, buffer);
        fz_drop_stext_page(ctx, page);
        fz_drop_document(ctx, doc);
        fz_drop_stream(ctx, stream);
    }
    fz_catch(ctx) { error = fz_caught_message(ctx); }
    fz_drop_context(ctx);
    if (!error.empty()) throw std::runtime_error(error);
    return text;
}

}  // namespace fiscora
