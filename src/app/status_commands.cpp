// get_logs and get_connection_status: copies taken under the lock, replies built after it.

#include "app/commands.h"

namespace belvarro::app {

runtime::Task<Reply> get_logs(AppState state) {
    std::vector<std::string> copy;
    {
        auto logs = co_await state.logs->lock();
        copy = *logs;
    }
    nlohmann::ordered_json reply = nlohmann::ordered_json::array();
    for (auto& line : copy) reply.push_back(std::move(line));
    co_return reply;
}

runtime::Task<Reply> get_connection_status(AppState state) {
    ha_client::ConnectionStatus copy;
    {
        auto status = co_await state.connection_status->lock();
        copy = *status;
    }
    co_return ha_client::connection_status_to_json(copy);
}

}  // namespace belvarro::app
