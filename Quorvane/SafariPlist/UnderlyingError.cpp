/*
 * Builds an UnderlyingError's text once, when it is constructed, by rethrowing the carried
 * exception and matching it against this program's error types before any std::exception.
 */
#include "SafariPlist/UnderlyingError.hpp"

#include "SafariPlist/BookmarkBridgeError.hpp"
#include "SafariPlist/PlistBackupError.hpp"
#include "SafariPlist/PlistWriteError.hpp"

namespace quorvane {

// Members initialise in declaration order, so error_ already holds the moved pointer when describe
// reads it; the parameter itself is empty by then.
UnderlyingError::UnderlyingError(std::exception_ptr error)
    : error_(std::move(error)), description_(describe(error_)) {}

std::string UnderlyingError::describe(const std::exception_ptr& error) {
    if (!error) {
        return "unknown error";
    }
    // Catch clauses are tried in order, so an error of this program is described by its case even
    // if it also derives from std::exception.
    try {
        std::rethrow_exception(error);
    } catch (const PlistWriteError& e) {
        return e.caseDescription();
    } catch (const PlistBackupError& e) {
        return e.caseDescription();
    } catch (const BookmarkBridgeError& e) {
        return e.caseDescription();
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace quorvane
