/*
 * Turns a caught exception into a Failure by rethrowing it and letting the first matching handler
 * copy the details that type carries. Only the cause-side fields are set here; caughtFailure in
 * the observer adds the step, the received bytes, and the telnet and refusal flags. Handlers are
 * tried in order, so the broad std::bad_alloc, std::exception and catch-all handlers come after
 * every specific type.
 */
#include "transfer/failure.h"

#include <new>

#include "fetch/address.h"
#include "os/file.h"
#include "protocol/replies.h"

namespace boardflash {

Failure failureOf(std::exception_ptr caught) {
    Failure failure;
    try {
        // Rethrowing is the only way to learn the exception's type from an exception_ptr; the
        // catch-all below means any thrown type lands in one of the handlers.
        std::rethrow_exception(caught);
    } catch (const PortError& error) {
        failure.reason = error.what();
        failure.fault = error.fault;
        failure.port = error.port;
        failure.candidates = error.candidates;
    } catch (const RefusedTooLong& error) {
        failure.reason = error.what();
        failure.refusals = error.refusals;
        failure.refusingSeconds = error.seconds;
    } catch (const ReplyTimeout& error) {
        failure.reason = error.what();
        failure.timedOut = true;
    } catch (const Interrupted& error) {
        failure.reason = error.what();
        failure.cause = Cause::interrupted;
        failure.signal = error.signal;
    } catch (const FileError& error) {
        failure.reason = error.what();
        // notGiven maps to noImage, notFound to imageNotFound, and every other file fault to
        // imageUnreadable.
        failure.cause = error.fault == FileFault::notGiven  ? Cause::noImage
                        : error.fault == FileFault::notFound ? Cause::imageNotFound
                                                             : Cause::imageUnreadable;
    } catch (const ImageChanged& error) {
        failure.reason = error.what();
        failure.cause = Cause::imageChanged;
    } catch (const FetchError& error) {
        // With a source, the words name it, as "cannot fetch <source>: <reason>"; an empty source
        // keeps the bare reason.
        failure.reason = error.source.empty() ? std::string(error.what())
                                              : "cannot fetch " + error.source + ": " + error.what();
        failure.cause = Cause::fetchFailed;
        failure.fetchFault = error.fault;
        failure.httpStatus = error.status;
        failure.imageSource = error.source;
    } catch (const DigestMismatch& error) {
        failure.reason = error.what();
        failure.cause = Cause::imageDigestMismatch;
        failure.expectedSha256 = error.expected;
        failure.actualSha256 = error.actual;
        // The source is kept only when it is a web address, so a local file's path never fills
        // imageSource.
        if (isWebAddress(error.source)) {
            failure.imageSource = error.source;
        }
    } catch (const ManifestError& error) {
        failure.reason = std::string("the manifest ") + error.what();
        failure.cause = Cause::manifest;
    } catch (const NoBoardName& error) {
        failure.reason = error.what();
        failure.cause = Cause::noBoardName;
    } catch (const std::bad_alloc&) {
        // Fixed words instead of what(), whose text for bad_alloc is implementation-defined.
        failure.reason = "not enough memory";
    } catch (const std::exception& error) {
        failure.reason = error.what();
    } catch (...) {
        failure.reason = "unknown failure";
    }
    return failure;
}

}  // namespace boardflash
