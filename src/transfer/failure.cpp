#include "transfer/failure.h"

#include <new>

#include "os/file.h"
#include "protocol/replies.h"

namespace boardflash {

Failure failureOf(std::exception_ptr caught) {
    Failure failure;
    try {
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
        failure.cause = error.fault == FileFault::notGiven  ? Cause::noImage
                        : error.fault == FileFault::notFound ? Cause::imageNotFound
                                                             : Cause::imageUnreadable;
    } catch (const ImageChanged& error) {
        failure.reason = error.what();
        failure.cause = Cause::imageChanged;
    } catch (const NoBoardName& error) {
        failure.reason = error.what();
        failure.cause = Cause::noBoardName;
    } catch (const std::bad_alloc&) {
        failure.reason = "not enough memory";
    } catch (const std::exception& error) {
        failure.reason = error.what();
    } catch (...) {
        failure.reason = "unknown failure";
    }
    return failure;
}

}  // namespace boardflash
