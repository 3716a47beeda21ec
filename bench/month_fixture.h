/*
 * Builds repeatable test months and measures the raw disk cost they are compared with. A document
 * number alone determines a generated DTE; write_month encrypts a run of them through the one
 * shared model and stores them as a single table. Because that model and its key last for the
 * whole process, benchmarks can decrypt those months or add records of their own under the same
 * key. The two write timers put a plain buffer of a given size on disk, either as a new file or by
 * replacing an existing one. Callers work in a scratch folder, which they remove themselves.
 */
#pragma once
// Generated DTEs of one business and one month, encrypted months built from
// them, and the write + fsync floor that every store benchmark is held to.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fiscora/models/document_store.h"
#include "fiscora/models/security_model.h"
#include "fiscora/utils/platform/credential_store.h"

namespace bench_month {

using namespace fiscora;

// DTE number n of a month: types 01, 03, 05 and 14 in turn, about 3 KB of JSON.
inline Json generated_dte(int n) {
    // The remainder picks the type, so n = 1 gives 03, n = 3 gives 14 and n = 4 gives 01. n must
    // not be negative, or the index would fall before the array.
    static const char* TYPES[] = {"01", "03", "05", "14"};
    const std::string type = TYPES[n % 4];
    // Adding n to a 15-digit base keeps the width fixed without padding: n = 7 gives
    // 100000000000007.
    const std::string serial = std::to_string(100000000000000LL + n);
    JsonArray items;
    // Quantities cycle from 1.0 to 5.0 with n + i, so n = 1 and i = 7 give 1 + 8 % 5 = 4.0.
    // Documents therefore differ in content but stay close in size.
    for (int i = 1; i <= 7; ++i)
        items.push_back(JsonObject{{"numItem", i}, {"tipoItem", 1}, {"numeroDocumento", nullptr},
                                   {"cantidad", 1.0 + (n + i) % 5}, {"codigo", "PRD-" + std::to_string(1000 + i)},
                                   {"uniMedida", 59}, {"descripcion", "Artículo de limpieza número " + std::to_string(i)},
                                   {"precioUni", 12.5 + (n % 100) / 100.0}, {"montoDescu", 0.0}, {"ventaNoSuj", 0.0},
                                   {"ventaExenta", 0.0}, {"ventaGravada", 25.0 + (n % 7)},
                                   {"tributos", type == "01" ? Json(nullptr) : Json(JsonArray{"20"})}, {"psv", 0.0},
                                   {"noGravado", 0.0}, {"ivaItem", 2.88}});
    // The generation code and control number differ for each n, while customer names repeat every
    // 300 documents. The day is 10 + n % 18, so it runs from 10 to 27: always two digits and
    // always a valid January date. For example, n = 17 gives the 27th and n = 18 the 10th. Adding
    // 1000 to n % 9000 likewise keeps those suffixes at four digits.
    return JsonObject{
        {"identificacion", JsonObject{{"version", type == "01" ? 1 : 3}, {"ambiente", "01"}, {"tipoDte", type},
                                      {"numeroControl", "DTE-" + type + "-M001P001-" + serial},
                                      {"codigoGeneracion", "6F1C2B7A-93D4-4E1F-8A2B-" + std::to_string(100000000000LL + n)},
                                      {"tipoModelo", 1}, {"tipoOperacion", 1}, {"fecEmi", "2024-01-" + std::to_string(10 + n % 18)},
                                      {"horEmi", "10:22:41"}, {"tipoMoneda", "USD"}}},
        {"emisor", JsonObject{{"nit", "06140101001234"}, {"nrc", "1234567"},
                              {"nombre", "Distribuidora Ejemplo S.A. de C.V."}, {"codActividad", "46900"},
                              {"descActividad", "Venta al por mayor de otros productos"},
                              {"direccion", JsonObject{{"departamento", "06"}, {"municipio", "14"},
                                                       {"complemento", "Calle Principal 123, San Salvador"}}},
                              {"telefono", "22223333"}, {"correo", "ventas@example.com"}}},
        {"receptor", JsonObject{{"tipoDocumento", "36"}, {"numDocumento", "0614010100" + std::to_string(1000 + n % 9000)},
                                {"nombre", "Cliente de Prueba Número " + std::to_string(n % 300)},
                                {"correo", "cliente@example.com"}}},
        {"cuerpoDocumento", items},
        {"resumen", JsonObject{{"totalNoSuj", 0.0}, {"totalExenta", 0.0}, {"totalGravada", 150.0 + n % 50},
                               {"subTotalVentas", 150.0}, {"totalIva", 17.26}, {"montoTotalOperacion", 150.0},
                               {"totalPagar", 150.0}, {"totalLetras", "CIENTO CINCUENTA 00/100 DOLARES"},
                               {"condicionOperacion", 1}}},
        {"selloRecibido", "2024A1B2C3D4E5F6A7B8C9D0E1F2A3B4C5D6" + std::to_string(1000 + n % 9000)},
    };
}

// Built on the first call, with the in-memory backend installed before the model is created and
// its key saved. The key is generated anew in each process, so a month written by one run can't be
// decrypted by another. The object is deliberately never deleted, so no destructor runs for it at
// exit.
inline SecurityModel& model() {
    static SecurityModel* m = [] {
        credential_store::install_backend_for_tests(std::make_shared<credential_store::MemoryBackend>());
        auto* made = new SecurityModel();
        made->save_encryption_key(made->generate_encryption_key());
        return made;
    }();
    return *m;
}

// The process id keeps simultaneous runs apart. Within one process the same name gives the same
// path, so a second call wipes whatever the first one left there.
inline std::filesystem::path scratch_folder(const std::string& name) {
    const auto folder = std::filesystem::temp_directory_path() / ("fiscora-bench-" + name + "-" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// A month file of `count` encrypted documents under ids 1..count.
inline void write_month(const std::filesystem::path& path, int count) {
    // Ids are decimal strings starting at 1, so new records can follow on from count + 1 without
    // replacing any. A count of 0 writes an empty table.
    JsonObject table;
    table.reserve(static_cast<std::size_t>(count));
    for (int i = 1; i <= count; ++i) table[std::to_string(i)] = model().encrypt_field(generated_dte(i));
    JSONStorage(path).write(JsonObject{{"_default", table}});
}

// Returns the whole file, or an empty string if it can't be opened, so a caller can't tell a
// missing file from an empty one.
inline std::string read_all(const std::filesystem::path& path) {
    std::string text;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return text;
    struct stat st {};
    ::fstat(fd, &st);
    text.resize(static_cast<std::size_t>(st.st_size));
    std::size_t done = 0;
    // A read may return fewer bytes than asked for, so the loop continues from where the last one
    // stopped. It ends early on an error or at the end of the file.
    while (done < text.size()) {
        const auto n = ::read(fd, text.data() + done, text.size() - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    // Drops the unread tail, so a file that shrank after its size was taken leaves no zero bytes
    // at the end.
    text.resize(done);
    ::close(fd);
    return text;
}

// Seconds to write `size` bytes to a new file and force them to disk.
inline double write_fsync_seconds(const std::filesystem::path& path, std::size_t size) {
    static std::string buffer;
    // The buffer is kept between calls and only grows. Filling it happens before the clock starts,
    // as does removing the old file, so neither counts towards the floor.
    if (buffer.size() < size) buffer.assign(size, 'x');
    ::unlink(path.c_str());  // a new file each time, as the store writes one
    const auto start = std::chrono::steady_clock::now();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    std::size_t done = 0;
    // A write may accept only part of the buffer, so it repeats until all bytes are handed over or
    // a call fails.
    while (done < size) {
        const auto n = ::write(fd, buffer.data() + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fdatasync(fd);
    ::close(fd);
    // The sync and the close come before this reading, so the result covers reaching the disk and
    // not just the page cache.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Seconds to write `size` bytes to a new file, force them to disk and rename
// it over `path` (which holds a file of about that size): the floor of
// replacing a file, which also drops the old file's pages.
inline double write_fsync_replace_seconds(const std::filesystem::path& path, std::size_t size) {
    static std::string buffer;
    if (buffer.size() < size) buffer.assign(size, 'y');
    // The new file sits beside the target, so the rename stays within one file system and can swap
    // it in a single step. For replaced.json it is replaced.json.new.
    const std::string temp = path.string() + ".new";
    const auto start = std::chrono::steady_clock::now();
    // O_EXCL makes the open fail if the temporary name already exists. The rename at the end of
    // each call frees that name for the next one.
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    std::size_t done = 0;
    while (done < size) {
        const auto n = ::write(fd, buffer.data() + done, size - done);
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::fdatasync(fd);
    ::close(fd);
    ::rename(temp.c_str(), path.c_str());
    // The rename falls inside the timed span, including the work of letting go of the file it
    // replaces. A target must already exist for that cost to appear, which is why a caller makes
    // one untimed call first.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The steady clock never goes backwards, so a change to the system time can't distort a
// measurement.
inline double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace bench_month
