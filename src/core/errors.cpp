#include "core/errors.h"

namespace hakowake {

QString error_detail(const std::exception& error) {
    try {
        std::rethrow_if_nested(error);
    } catch (const HakowakeError& cause) {
        return cause.message();
    } catch (const std::exception& cause) {
        return QString::fromUtf8(cause.what());
    } catch (...) {
    }
    return {};
}

}  // namespace hakowake
