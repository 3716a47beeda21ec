// Documents per second through SecurityModel (codec, record, Base64, key
// lookup) beside raw AES-256-GCM on the same plain bytes; the Base64 decoder
// beside OpenSSL's block decoder on the same text.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fiscora/models/security_model.h"
#include "fiscora/utils/base64_codec.h"
#include "fiscora/utils/platform/credential_store.h"

using namespace fiscora;

namespace {

// A consumer invoice of about 3 KB.
Json sample_dte() {
    // Six lines of 25.0 each add up to the 150.0 stated in the summary. numItem runs from 1 to 6,
    // and the codes from PRD-001 to PRD-006.
    JsonArray items;
    for (int i = 1; i <= 6; ++i) {
        items.push_back(JsonObject{{"numItem", i}, {"tipoItem", 1}, {"cantidad", 2.0}, {"codigo", "PRD-00" + std::to_string(i)},
                                   {"uniMedida", 59}, {"descripcion", "Artículo de limpieza número " + std::to_string(i)},
                                   {"precioUni", 12.5}, {"montoDescu", 0.0}, {"ventaNoSuj", 0.0}, {"ventaExenta", 0.0},
                                   {"ventaGravada", 25.0}, {"tributos", nullptr}, {"psv", 0.0}, {"noGravado", 0.0},
                                   {"ivaItem", 2.88}});
    }
    JsonObject dte{
        {"identificacion", JsonObject{{"version", 1}, {"ambiente", "01"}, {"tipoDte", "01"},
                                      {"numeroControl", "DTE-01-M001P001-000000000000123"},
                                      {"codigoGeneracion", "6F1C2B7A-93D4-4E1F-8A2B-0C9D8E7F6A5B"},
                                      {"tipoModelo", 1}, {"tipoOperacion", 1}, {"fecEmi", "2024-03-15"},
                                      {"horEmi", "10:22:41"}, {"tipoMoneda", "USD"}}},
        {"emisor", JsonObject{{"nit", "06140101001234"}, {"nrc", "1234567"}, {"nombre", "Distribuidora Ejemplo S.A. de C.V."},
                              {"codActividad", "46900"}, {"descActividad", "Venta al por mayor"},
                              {"direccion", JsonObject{{"departamento", "06"}, {"municipio", "14"},
                                                       {"complemento", "Calle Principal 123, San Salvador"}}},
                              {"telefono", "22223333"}, {"correo", "ventas@example.com"}}},
        {"receptor", JsonObject{{"tipoDocumento", "13"}, {"numDocumento", "012345678"}, {"nombre", "Cliente de Prueba"},
                                {"correo", "cliente@example.com"}}},
        {"cuerpoDocumento", items},
        {"resumen", JsonObject{{"totalNoSuj", 0.0}, {"totalExenta", 0.0}, {"totalGravada", 150.0},
                               {"subTotalVentas", 150.0}, {"totalIva", 17.26}, {"montoTotalOperacion", 150.0},
                               {"totalPagar", 150.0}, {"totalLetras", "CIENTO CINCUENTA 00/100 DOLARES"},
                               {"condicionOperacion", 1}}},
        {"selloRecibido", "2024A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D6E7F8"},
    };
    return dte;
}

// State that the benchmarks share: one model with its key, the document as JSON, the same document
// as bytes, and a copy of the key for the raw cipher calls. The model member is constructed before
// the constructor body runs, so the in-memory backend is in place before the first key is saved,
// though not before the model exists.
struct Setup {
    Setup() {
        credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
        // The key has to be saved before the first encrypt_field and before the lookup below,
        // whose result is dereferenced without a check.
        model.save_encryption_key(model.generate_encryption_key());
        document = sample_dte();
        // The raw benchmarks encrypt this ASCII JSON text. Its length is also the byte count that
        // the model benchmarks report, so their throughputs can be compared directly.
        const std::string text = json_text::ascii(document);
        plain.assign(text.begin(), text.end());
        key = *model.get_encryption_key();
    }
    SecurityModel model;
    Json document;
    Bytes plain;
    Bytes key;
};

// The static is built on the first call and kept until the process ends. Each benchmark calls this
// before its timed loop, so key generation and document building stay out of the measured time.
Setup& setup() {
    static Setup s;
    return s;
}

// Returns the nonce, ciphertext and tag in one buffer: 12 bytes, then as many as the plain text,
// then 16. GCM adds no padding, so 3,000 plain bytes give 3,028, with the tag starting at offset
// 3,012. raw_decrypt relies on this layout.
Bytes raw_encrypt(const Bytes& key, const Bytes& plain) {
    Bytes out(12 + plain.size() + 16);
    // GCM must not reuse a nonce under the same key, so each call draws a new one. That draw is
    // part of the measured time.
    RAND_bytes(out.data(), 12);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    // No call sets the nonce length because 12 bytes is the GCM default in OpenSSL. The key must
    // be 32 bytes long, as AES-256 reads that many from the pointer.
    EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), out.data());
    EVP_EncryptUpdate(ctx, out.data() + 12, &len, plain.data(), static_cast<int>(plain.size()));
    // For GCM this writes no further bytes, but it completes the tag, so it has to come before the
    // tag is fetched.
    EVP_EncryptFinal_ex(ctx, out.data() + 12 + len, &tail);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, out.data() + 12 + plain.size());
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

// Reverses raw_encrypt. The 28 bytes taken off are the 12 of the nonce and the 16 of the tag, so a
// blob must hold at least 28; a shorter one would make the unsigned subtraction wrap around.
Bytes raw_decrypt(const Bytes& key, const Bytes& blob) {
    Bytes out(blob.size() - 28);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0, tail = 0;
    // The tag is copied out because the control call takes a non-const pointer, while the blob is
    // const.
    Bytes tag(blob.end() - 16, blob.end());
    EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, key.data(), blob.data());
    EVP_DecryptUpdate(ctx, out.data(), &len, blob.data() + 12, static_cast<int>(out.size()));
    // The expected tag has to be set before the final call, which is the step that compares it.
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data());
    EVP_DecryptFinal_ex(ctx, out.data() + len, &tail);
    EVP_CIPHER_CTX_free(ctx);
    return out;
}

void BM_SecurityModel_EncryptDocument(benchmark::State& state) {
    auto& s = setup();
    // DoNotOptimize keeps the compiler from dropping a result that nothing reads.
    for (auto _ : state) benchmark::DoNotOptimize(s.model.encrypt_field(s.document));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.plain.size()));
}

void BM_SecurityModel_DecryptDocument(benchmark::State& state) {
    auto& s = setup();
    // Encrypted once outside the loop, so only decryption is timed and each round works on the
    // same record.
    const Json record = s.model.encrypt_field(s.document);
    for (auto _ : state) benchmark::DoNotOptimize(s.model.decrypt_document(record));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.plain.size()));
}

void BM_RawAesGcm_Encrypt(benchmark::State& state) {
    auto& s = setup();
    for (auto _ : state) benchmark::DoNotOptimize(raw_encrypt(s.key, s.plain));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.plain.size()));
}

void BM_RawAesGcm_Decrypt(benchmark::State& state) {
    auto& s = setup();
    // One blob serves every round, which keeps the encryption and its random nonce out of the
    // decryption time.
    const Bytes blob = raw_encrypt(s.key, s.plain);
    for (auto _ : state) benchmark::DoNotOptimize(raw_decrypt(s.key, blob));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(s.plain.size()));
}

void BM_Base64_Decode(benchmark::State& state) {
    auto& s = setup();
    const std::string text = base64::encode(s.plain.data(), s.plain.size());
    for (auto _ : state) benchmark::DoNotOptimize(base64::decode(text));
    // Throughput is counted in Base64 characters read, not in bytes produced. The OpenSSL
    // benchmark counts the same way, so the two rates compare directly.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_OpenSsl_DecodeBlock(benchmark::State& state) {
    auto& s = setup();
    const std::string text = base64::encode(s.plain.data(), s.plain.size());
    for (auto _ : state) {
        // Every 4 characters give 3 bytes, so 4,000 characters need 3,000. EVP_DecodeBlock also
        // writes zero bytes where the text has padding, so the buffer keeps the full size and is
        // not trimmed. Allocating it inside the loop makes the allocation part of the time.
        Bytes out(text.size() / 4 * 3);
        benchmark::DoNotOptimize(EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                                 static_cast<int>(text.size())));
        benchmark::DoNotOptimize(out);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

// Benchmarks run in the order they are registered, so each one is printed next to the baseline it
// is compared with.
BENCHMARK(BM_Base64_Decode);
BENCHMARK(BM_OpenSsl_DecodeBlock);
BENCHMARK(BM_SecurityModel_EncryptDocument);
BENCHMARK(BM_RawAesGcm_Encrypt);
BENCHMARK(BM_SecurityModel_DecryptDocument);
BENCHMARK(BM_RawAesGcm_Decrypt);
