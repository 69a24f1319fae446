// The Settings dialog: usage statistics, the Claude Desktop registration and the About links.
import { ignore, setError } from '../state.js';

export function createSettings(app, bridge, sites) {
  async function readMcpInfo() {
    try {
      app.mcpInfo = await bridge.invoke('mcp_info');
    } catch {
      app.mcpInfo = null;
    }
  }

  function openSettings() {
    app.settingsOpen = true;
    readMcpInfo();
  }

  async function setAnalytics(enabled) {
    app.analytics = enabled;
    try {
      await bridge.invoke('set_analytics', { enabled });
    } catch (e) {
      setError(app, e);
    }
  }

  async function connectClaude() {
    app.mcpMessage = '';
    try {
      await bridge.invoke('mcp_add_claude');
    } catch (e) {
      app.mcpMessage = e;
      return;
    }
    await readMcpInfo();
    app.mcpMessage = 'Added. Restart Claude Desktop and the tools appear automatically.';
  }

  async function disconnectClaude() {
    app.mcpMessage = '';
    try {
      await bridge.invoke('mcp_remove_claude');
    } catch (e) {
      app.mcpMessage = e;
      return;
    }
    await readMcpInfo();
  }

  async function copyConfig() {
    const snippet = app.mcpInfo?.snippet;
    if (!snippet) return;
    try {
      await bridge.writeClipboard(snippet);
      app.mcpMessage = 'Copied.';
    } catch {
      app.mcpMessage = 'Copy failed. Select the snippet text and copy it manually.';
    }
  }

  return {
    actions: {
      openSettings,
      closeSettings: () => {
        app.settingsOpen = false;
      },
      setAnalytics,
      connectClaude,
      disconnectClaude,
      copyConfig,
      openSite: () => sites.site && bridge.openUrl(sites.site).catch(ignore),
      openFfmpegSite: () => sites.ffmpeg && bridge.openUrl(sites.ffmpeg).catch(ignore),
    },
  };
}
