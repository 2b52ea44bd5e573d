// Transfer creation: a finished manifest and a destination become a sending
// transfer.
//
// The handler runs on the connection's "api conn" thread: it reads the
// request, starting from the destination's transfer defaults, checks the
// combination of settings and the caller's right to the manifest, then
// queues doCreateTransfer on the connection's "API requests" worker and
// waits for it (the connection answers nothing else meanwhile). The work
// takes the manifest reference that the transfer will own, generates the
// transfer's manifests and registers the transfer; whatever it took before
// a failure it gives back.

#include "server/methods/transfercreation.h"

#include "arch/Debug.h"
#include "arch/JsonNode.h"
#include "arch/JsonWriter.h"
#include "server/api/apijsonforms.h"
#include "server/manifest/manifest.h"
#include "server/manifest/manifestaudit.h"
#include "server/methods/apimethods.h"
#include "server/methods/methodsupport.h"
#include "server/users/sharedtokenmanager.h"
#include "server/users/user.h"

#include <boost/filesystem/path.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <string>
#include <vector>

namespace kz::methods {

namespace {

constexpr uint64_t kCreateTransferMask = 0x2000;
// How often the waiting handler looks at the queued work: one atomic read,
// so often enough that the answer leaves as soon as the transfer exists.
constexpr uint32_t kCreateTransferPollMs = 2;
// Largest manifest set when the server sets no block limit: the most blocks
// a 32-bit block count can name, 256 bytes each.
constexpr uint64_t kUnlimitedSetBytes = 4294967295ull * 256ull;
constexpr uint64_t kBlockBytes = 256;

// readWriteFlags bits that matter here.
constexpr uint32_t kWritesEnabled = 2;
constexpr uint32_t kPreserveTimes = 4;
constexpr uint32_t kOnlyNewer = 8;

// The creation's lines go to the log file that the destination manager
// opened for the transfer. That stream belongs to the sender's transfer
// record, which may close it at any moment once the transfer runs, so the
// lines are appended through a stream of our own. The file lies in the
// directory of the date at which it was made, which the caller brackets
// with the dates before and after registering the transfer.
class TransferLogAppender {
public:
    TransferLogAppender() = default;
    ~TransferLogAppender() {
        if (mStream) std::fclose(mStream);
    }
    TransferLogAppender(const TransferLogAppender&) = delete;
    TransferLogAppender& operator=(const TransferLogAppender&) = delete;

    // Opens the existing log file of the transfer, looking in the date
    // directories named; no file (no option, or it could not be made): no
    // stream.
    void open(const std::string& transferId, const std::vector<std::string>& dates) {
        q7::Debug::Settings settings;
        q7::Debug::getConfiguration(&settings);
        if (settings.transferOutputDir.empty()) return;
        for (const std::string& date : dates) {
            const boost::filesystem::path file = boost::filesystem::path(settings.transferOutputDir) / date /
                                                 ("transfer_log_" + transferId + ".txt");
            // No O_CREAT: only a file made for this transfer is written.
            const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) continue;
            mStream = ::fdopen(fd, "a");
            if (!mStream) ::close(fd);
            return;
        }
    }
    std::FILE* stream() const { return mStream; }

private:
    std::FILE* mStream = nullptr;
};

std::string today() { return q7::timeStampString(q7::kTimeStampDate, nullptr); }

} // namespace

unsigned manifestFlagsOf(uint32_t readWriteFlags) {
    unsigned flags = 8;
    if ((readWriteFlags & kWritesEnabled) == 0) flags |= 1;
    flags += 64 * ((readWriteFlags / 4) % 8);
    return flags;
}

uint64_t timeoutMicroseconds(double seconds) {
    if (!(seconds > 0)) return 0;
    const double micros = seconds * 1000000.0;
    // 2^64 as a double: anything at or above does not fit.
    if (!(micros < 18446744073709551616.0)) return std::numeric_limits<uint64_t>::max();
    return static_cast<uint64_t>(micros);
}

void applyOverwriteMode(CreateTransferParams& params) {
    uint32_t& mode = params.info.manifestConfiguration.overwriteMode;
    // A stored destination's default may lie outside the API range.
    if (mode > 5) mode = 4;
    static const struct {
        uint32_t usePartFiles;
        Manifest::OverwriteMode policy;
    } kModes[] = {
        {0, Manifest::OverwriteNever},  {0, Manifest::OverwriteAlways}, {0, Manifest::OverwriteSameSize},
        {1, Manifest::OverwriteNever},  {1, Manifest::OverwriteAlways}, {1, Manifest::OverwriteBackup},
    };
    params.usePartFiles = kModes[mode].usePartFiles;
    params.overwritePolicy = kModes[mode].policy;
}

uint64_t largestSetBytes(uint32_t maxBlocksPerTransfer) {
    return maxBlocksPerTransfer != 0 ? kBlockBytes * maxBlocksPerTransfer : kUnlimitedSetBytes;
}

RequestHandlerResult doCreateTransfer(APIManager& manager, const CreateTransferParams& params,
                                      q7::json::Writer& writer) {
    User::upgradeThread();
    TransferInfo info = params.info;
    const UserPtr& user = params.user;
    const std::string& manifestId = info.manifestId;

    // Undo steps, run in this order when the creation ends without success:
    // the counted download first, then the manifest reference.
    bool downloadCounted = false;
    bool referenceTaken = false;
    auto fail = [&](const std::string& message, ErrorType errorType) {
        if (downloadCounted) (void)manager.sharedTokenManager().failManifestDownload(user, manifestId);
        if (referenceTaken) (void)manager.manifestManager().removeReference(manifestId);
        return RequestHandlerResult::fail(message, errorType);
    };

    if (user->tokenUser() && params.manifestPermission == ManifestManager::PermissionSharedToken) {
        const Response counted = manager.sharedTokenManager().startManifestDownload(user, manifestId);
        if (!counted.success()) {
            audit::fail("create transfer (token)", user);
            return fail(counted.message(), counted.errorType());
        }
        downloadCounted = true;
    }

    ManifestManager::ManifestDataPtr manifest;
    const Response referenced =
        manager.manifestManager().getManifestAddRef(user, manifestId, manifest, params.manifestPermission);
    if (!referenced.success()) {
        audit::fail("create transfer", user);
        return fail(referenced.message(), referenced.errorType());
    }
    referenceTaken = true;

    // The state is read once: a scan finishing meanwhile must not give a
    // message of one state and the data of another.
    const ManifestManager::ManifestData::Data* scan = manifest->data();
    if (!scan || scan->state != ManifestManager::ManifestData::Complete) {
        audit::fail("create transfer", user);
        const std::string reason = scan ? scan->error : std::string("in progress.");
        return fail("Manifest " + manifestId + " has not been successfully processed: " + reason, OperationFailed);
    }

    info.transferId = manager.destinationManager().newTransferId();
    const ManifestMaker& maker = scan->maker;
    const std::string ownerToken = user->tokenUser() ? info.tokenSessionId.token : std::string();
    Outcome<ManifestMaker::TransferManifest> generated = maker.generateManifests(
        info.destinationPath, info.transferUserName, params.password, params.token, info.userName, ownerToken,
        manifestFlagsOf(info.manifestConfiguration.readWriteFlags), params.usePartFiles, params.overwritePolicy,
        info.manifestConfiguration.fileTimeResolutionMicroseconds, info.transferId, info.userData, std::string(),
        largestSetBytes(manager.params().maxBlocksPerTransfer));
    if (!generated.success()) {
        audit::fail("create transfer", user);
        return fail("Manifest " + manifestId + " could not be generated: " + generated.message(),
                    generated.errorType());
    }

    const uint64_t fileCount = maker.fileCount(SandboxMapping::Path::File) + maker.fileCount(SandboxMapping::Path::S3);
    const bool wantsLog = info.userData.count("transferLog") != 0;
    const std::string dateBefore = wantsLog ? today() : std::string();
    Outcome<TransferOutput> created =
        manager.destinationManager().createTransfer(user, info, std::move(generated.value()), fileCount);
    if (!created.success()) {
        audit::fail("create transfer", user);
        return fail(created.message(), created.errorType());
    }
    // The transfer record holds the manifest reference and the download
    // stays counted.
    downloadCounted = false;
    referenceTaken = false;

    TransferLogAppender log;
    if (wantsLog) {
        const std::string dateAfter = today();
        std::vector<std::string> dates{dateBefore};
        if (dateAfter != dateBefore) dates.push_back(dateAfter);
        log.open(info.transferId, dates);
    }
    const TransferConfiguration& config = info.transferConfiguration;
    Q7_LOG_CHANNEL(q7::Debug::INFO, log.stream(),
                   "Created transfer %s to %s by user %s; priority: %s@%u; flags: %u; checkpoints: %ds",
                   info.transferId.c_str(), info.destinationId.c_str(), info.userName.c_str(), config.lane.c_str(),
                   config.priority, info.manifestConfiguration.readWriteFlags,
                   static_cast<int>(config.checkpointFrequencySeconds));
    if (log.stream()) {
        int number = 0;
        for (const SandboxMapping::Path::Type type : {SandboxMapping::Path::File, SandboxMapping::Path::S3}) {
            for (const ManifestMaker::FileData& file : maker.getFiles(type)) {
                ++number;
                Q7_LOG_CHANNEL(q7::Debug::INFO, log.stream(), "File %d: %s -> %s", number, file.src.c_str(),
                               file.dest.c_str());
            }
        }
    }

    // This writer is the worker's own, not the request's output writer that
    // the connection marks for a token user, so the mark is set here: a
    // token user must not read the owner's account name.
    writer.setTokenUserFlag(user->tokenUser() ? 1u : 0u);
    writeTransferOutput(writer, created.value(), user);
    audit::sendTransferCreated(user, info.transferId, manifest);
    (void)manager.queueSave(&APIManager::serializeTransfers);
    (void)manager.queueSave(&APIManager::serializeManifests);
    return RequestHandlerResult::succeed();
}

bool handleSendCreateTransfer(APIManager& manager, const APIManager::InputParams& in, APIManager::OutputParams& out,
                              const APIManager::IsAliveFn& isAlive) {
    if (!manager.checkAuthed(in, out, kCreateTransferMask)) return false;
    APIManager::ConnectionData& connection = manager.connectionData(in);
    const q7::JsonNode& parameters = *in.parameters;

    CreateTransferParams params;
    params.user = connection.user;
    TransferInfo& info = params.info;
    info.userName = params.user->getUserName();
    info.userId = params.user->getUserId();
    if (params.user->tokenUser()) info.tokenSessionId = params.user->getTokenSessionId();

    using StringBounds = q7::JsonNode::Bounds<std::string>;
    parameters.requiredValue("destinationId", info.destinationId, StringBounds(true));
    parameters.requiredValue("manifestId", info.manifestId, StringBounds(true));
    parameters.value("userData", info.userData);
    double timeoutSeconds = 0;
    parameters.value("timeoutSeconds", timeoutSeconds);
    info.timeout = timeoutMicroseconds(timeoutSeconds);

    const Outcome<DestinationManager::DestinationState> destination =
        manager.destinationManager().getDestination(params.user, info.destinationId);
    if (!destination.success()) {
        audit::fail("create transfer", params.user);
        return answerFailure(out, destination);
    }
    const TransferDefaults& defaults = destination.value().destinationInfo.transferDefaults;
    info.manifestConfiguration = defaults.manifest;
    info.transferConfiguration = defaults.transfer;
    // A destination's defaults never carry a log stream; the transfer's own
    // is opened when it is registered.
    info.transferConfiguration.transferLogFile = nullptr;

    using U32 = q7::JsonNode::Bounds<uint32_t>;
    parameters.value("destinationPath", info.destinationPath, StringBounds(true));
    parameters.value("transferFlags", info.manifestConfiguration.readWriteFlags, U32(0, 31));
    parameters.value("overwriteMode", info.manifestConfiguration.overwriteMode, U32(0, 5));
    parameters.value("fileTimeResolutionMicroseconds", info.manifestConfiguration.fileTimeResolutionMicroseconds);
    parameters.value("minCipher", info.transferConfiguration.minCipher, U32(0, 3));
    parameters.value("checkpointFrequencySeconds", info.transferConfiguration.checkpointFrequencySeconds);
    parameters.value("priority", info.transferConfiguration.priority);
    parameters.value("priorityLane", info.transferConfiguration.lane, StringBounds(true));
    double sendRateMaxKbps = 0;
    if (parameters.value("sendRateMax", sendRateMaxKbps)) {
        info.transferConfiguration.sendRateMax =
            tidewheel::SendRate(sendRateMaxKbps < 0 ? -1.0 : sendRateMaxKbps, tidewheel::SendRate::KbitPerSec);
    }

    applyOverwriteMode(params);
    if (params.usePartFiles == 0) {
        const uint32_t flags = info.manifestConfiguration.readWriteFlags;
        const char* refusal = (flags & kOnlyNewer)       ? "Cannot write only newer files when writing in-place."
                              : (flags & kPreserveTimes) ? "Cannot preserve timestamps when writing in-place."
                                                         : nullptr;
        if (refusal) {
            audit::fail("create transfer", params.user);
            return answerFailure(out, refusal, InvalidParameter);
        }
    }

    if (!checkTokenManifest(manager, params.user, info.manifestId, &params.manifestPermission))
        return answerFailure(out, "Could not access manifest.", ManifestNotFound);

    parameters.value("userName", info.transferUserName);
    parameters.value("token", params.token);
    parameters.value("password", params.password);

    const auto result = RequestData<q7::json::Writer>::create();
    RequestData<q7::json::Writer>* const target = result.get();
    // The work keeps its own copy of the request: it runs to its end even
    // when this wait gives up on a client that went away.
    const Request::Function work = [&manager, params, target]() {
        return doCreateTransfer(manager, params, target->value());
    };
    if (!connection.requestProcessor.pushRequest(result, work))
        return answerFailure(out, "Request cannot be processed: resource error.", ResourceUnavailable);

    if (!blockUntil([&result] { return RequestDataBase::isReady(result->getState()); }, isAlive,
                    kCreateTransferPollMs, out)) {
        out.result.clear();
        return false;
    }
    if (RequestDataBase::isError(result->getState())) {
        out.result.clear();
        return answerFailure(out, result->getError(), result->getErrorType());
    }
    out.message = "Transfer created.";
    out.result.write(result->value());
    return true;
}

void addTransferCreationMethods(Handlers& handlers) {
    handlers["send.createTransfer"] = [](APIManager& manager, const APIManager::InputParams& in,
                                         APIManager::OutputParams& out, const APIManager::IsAliveFn& isAlive) {
        return handleSendCreateTransfer(manager, in, out, isAlive);
    };
}

} // namespace kz::methods
