// The room panel inside an MCP Apps host: completes the host handshake over postMessage and
// shows that it is connecting. The panel's views are drawn once the host has answered.
(function () {
  "use strict";
  var nextId = 1;
  var pending = {};
  var host = window.parent;

  function send(message) {
    message.jsonrpc = "2.0";
    host.postMessage(message, "*");
  }

  function request(method, params) {
    var id = nextId++;
    return new Promise(function (resolve, reject) {
      pending[id] = { resolve: resolve, reject: reject };
      send({ id: id, method: method, params: params });
    });
  }

  function show(text) {
    var status = document.querySelector("#app .status");
    if (status) {
      status.textContent = text;
    }
  }

  window.addEventListener("message", function (event) {
    if (event.source !== host) {
      return;
    }
    var msg = event.data;
    if (!msg || msg.jsonrpc !== "2.0") {
      return;
    }
    if (msg.id !== undefined && !msg.method && pending[msg.id]) {
      var waiter = pending[msg.id];
      delete pending[msg.id];
      if (msg.error) {
        waiter.reject(msg.error);
      } else {
        waiter.resolve(msg.result);
      }
      return;
    }
    if (msg.id !== undefined && msg.method) {
      // A request the panel does not serve yet.
      send({ id: msg.id, error: { code: -32601, message: "Method not found" } });
    }
  });

  request("ui/initialize", {
    protocolVersion: "2026-01-26",
    appInfo: { name: "ostrel-rooms", title: "Ostrel rooms", version: "0.1.0" },
    appCapabilities: {},
  }).then(
    function () {
      send({ method: "ui/notifications/initialized", params: {} });
    },
    function () {
      show("This host did not open the room panel.");
    }
  );
})();
