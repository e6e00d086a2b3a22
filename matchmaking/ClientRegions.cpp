// Regions: the name server's list, the application's choice, and the best ping.
#include "matchmaking/Client.h"

#include <algorithm>
#include <climits>

#include "common/DictionaryBase.h"
#include "common/Helpers/TimeUnix.h"
#include "common/MemoryManagement/Allocate.h"
#include "matchmaking/Internal/ClientDetail.h"
#include "matchmaking/Internal/PuncherClient.h"
#include "matchmaking/Internal/Utils.h"
#include "common/TypeCode.h"
#include "common/ValueObject.h"
#include "matchmaking/OperationCode.h"
#include "matchmaking/ParameterCode.h"
#include "matchmaking/PropertyKeys.h"
#include "transport/ConnectionProtocol.h"
#include "transport/NetworkPort.h"
#include "transport/PeerState.h"
#include "transport/StatusCode.h"

namespace Quarnel::Brannic
{
    using Common::JString;
    using Common::JVector;
    using Common::Object;
    using Common::ValueObject;
    using namespace Common::DebugLevel;
    namespace TypeCode = Common::TypeCode;
    namespace StatusCode = Tarvex::StatusCode;
    using Tarvex::ConnectionProtocol;
    using namespace Internal::ClientDetail;

    // handleRegionsResponse and selectRegion both read the mode while connecting, so it has to
    // stay the same for the whole connect: a switch away from SELECT after the list was offered
    // would make selectRegion refuse the answer. The value is not limited to known modes; whatever
    // is neither SELECT nor BEST later takes the first region.
    bool Client::setRegionSelectionMode(unsigned char mode)
    {
        if (!getIsDisconnected())
        {
            QL_LOG(mLogger, ERRORS, L"the region selection mode can only be changed while the client is disconnected");
            return false;
        }
        mRegionSelectionMode = mode;
        return true;
    }


    // Checks and stores the region list, then picks the next step by mode: ask the application,
    // ping for the best region, or take the first one. The failure paths record a cause and
    // disconnect, as the connect cannot go on without a region.
    void Client::handleRegionsResponse(Tarvex::OperationResponse const& response)
    {
        // The first accepted list moves the state on, so a repeated or late answer ends here and
        // can neither replace the lists nor authenticate a second time.
        if (mState != ClientState::CONNECTED_TO_NAMESERVER)
        {
            QL_LOG(mLogger, WARNINGS, L"region list in state %d ignored", mState);
            return;
        }
        if (response.getReturnCode())
        {
            QL_LOG(mLogger, ERRORS, L"opGetRegions failed with errorcode %d: %ls.",
                   static_cast<int>(response.getReturnCode()), response.getDebugMessage().cstr());
            // Set before disconnect(), so that whatever runs from that call already finds the
            // cause.
            mDisconnectCause = DisconnectCause::REGION_LIST_REQUEST_FAILED;
            disconnect();
            return;
        }
        JVector<JString> const regions = readStrings(param(response, ParameterCode::REGION));
        JVector<JString> const servers = readStrings(param(response, ParameterCode::SERVER_ADDRESS));
        if (!regions.getSize())
        {
            QL_LOG(mLogger, ERRORS,
                   L"opGetRegions returned an empty region list. Check the server-side regions configuration.");
            mDisconnectCause = DisconnectCause::EMPTY_REGION_LIST;
            disconnect();
            return;
        }
        // Every region needs its ping address: a list that does not pair up cannot be chosen from.
        if (regions.getSize() != servers.getSize())
        {
            QL_LOG(mLogger, ERRORS, L"opGetRegions returned %u regions but %u region servers.", regions.getSize(),
                   servers.getSize());
            // Shares its cause with the empty list: 3 regions with 2 servers are as unusable as
            // none. Only the log line tells the two cases apart.
            mDisconnectCause = DisconnectCause::EMPTY_REGION_LIST;
            disconnect();
            return;
        }
        // The two lists are parallel: index i is a region in one and its ping address in the
        // other. onPingResponse relies on this when it turns the best ping index back into a
        // region.
        mAvailableRegions = regions;
        mAvailableRegionServers = servers;
        // The state has to change before the choice starts. The listener may call selectRegion
        // from inside onAvailableRegions, and that call is refused while the state is still
        // CONNECTED_TO_NAMESERVER; onPingResponse would drop its results for the same reason.
        setState(ClientState::REGIONS_RECEIVED);
        if (mRegionSelectionMode == RegionSelectionMode::SELECT)
            mListener.onAvailableRegions(mAvailableRegions, mAvailableRegionServers);
        else if (mRegionSelectionMode == RegionSelectionMode::BEST)
        {
            // A best region already held is used again without a new ping round. onPingResponse
            // stores it at the end of a round.
            if (mRegionWithBestPing.length())
            {
                mSelectedRegion = mRegionWithBestPing;
                authenticate();
            }
            else
                pingBestRegion();
        }
        else
        {
            // Index 0 exists, because an empty list was turned away above.
            mSelectedRegion = mAvailableRegions[0];
            authenticate();
        }
    }

    // The application's answer to onAvailableRegions. It is accepted only in SELECT mode and only
    // between the arrival of the list and the authentication it starts; the result is that of
    // authenticate().
    bool Client::selectRegion(JString const& selectedRegion)
    {
        if (mRegionSelectionMode != RegionSelectionMode::SELECT)
        {
            QL_LOG(mLogger, ERRORS, L"this function should only be called, when you have explicitly specified "
                                    L"RegionSelectionMode::SELECT in the constructor");
            return false;
        }
        // This check and the next compare states by their numeric order: up to
        // CONNECTED_TO_NAMESERVER the list has not come, and past REGIONS_RECEIVED the choice is
        // already made. Reordering the ClientState values would break both.
        if (mState <= ClientState::CONNECTED_TO_NAMESERVER)
        {
            QL_LOG(mLogger, ERRORS, L"region list has not been received yet");
            return false;
        }
        if (mState > ClientState::REGIONS_RECEIVED)
        {
            QL_LOG(mLogger, ERRORS, L"this function can not be called more than once per connect() call");
            return false;
        }
        mSelectedRegion = selectedRegion;
        return authenticate();
    }

    // Starts a ping round and returns without a choice; the results come in through
    // onPingResponse, which picks the region once the last one is there.
    void Client::pingBestRegion()
    {
        QL_LOG(mLogger, INFO, L"");
        // A round cut short by a disconnect must not leave its results behind.
        mPingResults.removeAllElements();
        mPingSendTimes.removeAllElements();
        for (unsigned int i = 0; i < mAvailableRegionServers.getSize(); ++i)
        {
            // One list per server, at the server's index. The lists start without entries, because
            // onPingResponse takes their size as the number of pings answered so far.
            mPingResults.addElement(JVector<unsigned int>(PINGS_PER_REGION));
            mPingSendTimes.addElement(JVector<unsigned int>(PINGS_PER_REGION));
        }
        mPingsPerRegion = PINGS_PER_REGION;
        // The lists and this flag are ready before the first ping goes out, so a result that
        // arrives while the loop below is still sending finds its place.
        mPingRoundRunning = true;
        for (unsigned int i = 0; i < mAvailableRegionServers.getSize(); ++i)
            mpPeer->pingServer(mAvailableRegionServers[i], PINGS_PER_REGION, mConnectionProtocol);
    }

    // Files one ping result under its server. The call that brings the last outstanding result
    // also averages each region, keeps the lowest and authenticates with it.
    void Client::onPingResponse(JString const& address, unsigned int pingResult, unsigned int sendTime)
    {
        QL_LOG(mLogger, INFO, L"adress %ls: ping result: %u, sendTime: %d", address.cstr(), pingResult,
               static_cast<int>(sendTime));
        // A result outside a running round (late, or after a disconnect) chooses nothing.
        if (!mPingRoundRunning || mState != ClientState::REGIONS_RECEIVED)
            return;
        bool complete = true;
        // The loop does not stop at the matching address, because it also checks that no region is
        // short of results: with two regions, one full and one a ping behind, nothing is chosen
        // yet. Regions that share an address each take the result.
        for (unsigned int i = 0; i < mAvailableRegionServers.getSize() && i < mPingResults.getSize(); ++i)
        {
            if (mAvailableRegionServers[i] == address)
            {
                mPingResults[i].addElement(pingResult);
                mPingSendTimes[i].addElement(sendTime);
            }
            if (mPingResults[i].getSize() < static_cast<unsigned int>(mPingsPerRegion))
                complete = false;
        }
        if (!complete)
            return;
        unsigned int best = UINT_MAX;
        unsigned int bestIndex = 0;
        for (unsigned int i = 0; i < mPingResults.getSize(); ++i)
        {
            unsigned int sum = 0;
            JString results;
            JString times;
            for (int k = 0; k < mPingsPerRegion; ++k)
            {
                sum += mPingResults[i][k];
                results += JString(L" ") + mPingResults[i][k];
                times += JString(L" ") + mPingSendTimes[i][k];
            }
            // Integer division drops the fraction, so 25.2 and 25.8 both count as 25. With the
            // strict comparison below, the earlier region wins a tie: averages 40, 25, 25 choose
            // index 1.
            unsigned int const average = sum / static_cast<unsigned int>(mPingsPerRegion);
            QL_LOG(mLogger, WARNINGS, L"average ping to region %ls: %u, individual ping results:%ls, ping send times:%ls",
                   mAvailableRegions[i].cstr(), average, results.cstr(), times.cstr());
            if (average < best)
            {
                best = average;
                bestIndex = i;
            }
        }
        // The round is closed before authenticate(), so a surplus result that comes in afterwards
        // cannot choose again.
        mPingResults.removeAllElements();
        mPingSendTimes.removeAllElements();
        mPingRoundRunning = false;
        JString code = mAvailableRegions[bestIndex];
        int const slash = code.indexOf(L'/');
        if (slash >= 0)
            code = code.substring(0, static_cast<unsigned int>(slash));
        mRegionWithBestPing = code + L"/*";
        mSelectedRegion = mRegionWithBestPing;
        authenticate();
    }
} // namespace Quarnel::Brannic
