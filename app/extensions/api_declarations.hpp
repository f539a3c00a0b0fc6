#pragma once
// The type declarations of the "ombrel" module, as shipped with the example.
#include <string_view>

namespace ombrel_desktop::extensions {

inline constexpr std::string_view kApiDeclarations = R"(declare module "ombrel" {
  export type EnvironmentMode = "immersive" | "selective-passthrough" | "passthrough";

  export type TerminalTheme =
    | "mac"
    | "catppuccin-mocha"
    | "dracula"
    | "nord"
    | "tokyo-night"
    | "gruvbox-dark"
    | "solarized-dark"
    | "catppuccin-latte"
    | "solarized-light";

  export interface QuestAppearance {
    environmentMode?: EnvironmentMode;
    terminalTheme?: TerminalTheme;
  }

  export interface QuestState {
    connected: boolean;
    device: string | null;
    /** The last settings reported by a Quest, including while it is offline. */
    appearance: QuestAppearance;
  }

  export const quest: {
    /** Throws when the local Ombrel service is unavailable. */
    getState(): QuestState;
    /** Sends a settings change. The service queues it when no Quest is connected. */
    setAppearance(appearance: QuestAppearance): void;
  };

  export interface Disposable {
    dispose(): void;
  }

  export interface WindowDropContext {
    pid: number;
    title: string;
    selectedTitle?: string;
    worktree?: string;
  }

  export interface ExtensionContext {
    subscriptions: Disposable[];
    commands: {
      registerCommand(id: string, handler: () => void | Promise<void>): Disposable;
    };
    window: {
      registerDropProvider(
        id: string,
        resolve: (context: WindowDropContext) => object | null | Promise<object | null>,
      ): Disposable;
    };
  }

  export const desktop: {
    /** Absolute path of a helper shipped with Ombrel Desktop, when available. */
    helper(name: "orca-handoff" | "warp"): string | null;
  };

  export interface WisprFlowStatus {
    extension_enabled: boolean;
    installed: boolean;
    running: boolean;
    consent: boolean;
    audio_capture_ready: boolean;
    busy: boolean;
    testing: boolean;
    version?: string;
    last_error?: string;
  }

  export const speech: {
    /**
     * Reads the native recognizer status. Audio capture and consent are
     * handled by Ombrel Desktop.
     */
    getStatus(recognizer: "wispr-flow"): WisprFlowStatus;
  };
}
)";

}  // namespace ombrel_desktop::extensions
