import { useCallback, useEffect, useRef, useState } from "react";
import { cloudBackend } from "../backends";
import { nativeCommands } from "../commands";
import { clearCloudSession, loadCloudSession, loadModelConfig, saveCloudSession } from "../deviceVault";
import { errorText } from "../errorText";
import type { ModelConfig, PlatformCapabilities } from "../records";
import { cloudItem, type WorkspaceItem } from "../workspaceItem";
import type { Banner } from "./banner";
import type { Workspaces } from "./workspaces";

const isPhone = (platform: string) => platform === "android" || platform === "ios";

/** The platform, the cloud connection with its list, and the start-up that restores both. */
export function useSession(banner: Banner, restoreModel: (config: ModelConfig) => void, workspaces: Workspaces) {
  const [platform, setPlatform] = useState<PlatformCapabilities>({ platform: "unknown", local_agent: false });
  const [connected, setConnected] = useState(false);
  const [cloudList, setCloudList] = useState<WorkspaceItem[]>([]);
  const [started, setStarted] = useState(false);
  const [signInOpen, setSignInOpen] = useState(false);
  const [createOpen, setCreateOpen] = useState(false);
  const { report, setError, carry } = banner;
  const { selectFirstIfNone, select, setSelection, shown, localList } = workspaces;

  const mounted = useRef(false);
  const startupRan = useRef(false);
  // Start-up, once per page load.
  useEffect(() => {
    mounted.current = true;
    if (!startupRan.current) {
      startupRan.current = true;
      void (async () => {
        try {
          const capabilities = await nativeCommands.platform();
          if (!mounted.current) return;
          setPlatform(capabilities);
          const stored = await loadModelConfig();
          if (!mounted.current) return;
          if (stored) restoreModel(stored);
          const session = await loadCloudSession();
          if (!mounted.current || !session) return;
          await nativeCommands.restoreCloud(session);
          if (!mounted.current) return;
          const workspaces = (await cloudBackend.workspaces.list()).map(cloudItem);
          if (!mounted.current) return;
          setCloudList(workspaces);
          setConnected(true);
          selectFirstIfNone(workspaces);
          await saveCloudSession(await nativeCommands.cloudSession());
        } catch (failure) {
          if (mounted.current) report(failure);
        } finally {
          if (mounted.current) setStarted(true);
        }
      })();
    }
    return () => {
      mounted.current = false;
    };
  }, []);

  useEffect(() => {
    if (started && isPhone(platform.platform) && !connected) setSignInOpen(true);
  }, [started, platform, connected]);

  const onConnected = useCallback(async () => {
    setSignInOpen(false);
    // The dialog is gone by now: what fails from here on goes to the banner.
    try {
      const workspaces = (await cloudBackend.workspaces.list()).map(cloudItem);
      setCloudList(workspaces);
      setConnected(true);
      selectFirstIfNone(workspaces);
      await saveCloudSession(await nativeCommands.cloudSession());
    } catch (failure) {
      report(failure);
    }
  }, [report, selectFirstIfNone]);

  const signOut = useCallback(async () => {
    try {
      await nativeCommands.logoutCloud();
    } catch {
      // The connection is already gone on the native side; a failed revoke
      // only leaves a session the service will expire on its own.
    }
    let failed: string | null = null;
    try {
      await clearCloudSession();
    } catch (failure) {
      failed = errorText(failure);
      setError(failed);
    } finally {
      setConnected(false);
      setCloudList([]);
      if (shown.current?.location === "cloud") {
        // Straight to what the local list would select next, so that the
        // failure is not cleared by that selection a moment later.
        const next = localList[0] ?? null;
        if (failed !== null) carry(failed, next?.summary.id ?? null);
        setSelection(next);
      }
    }
  }, [setError, carry, shown, localList, setSelection]);

  const createWorkspace = useCallback(
    async (name: string) => {
      const item = cloudItem(await cloudBackend.workspaces.create({ name }));
      setCloudList((items) => [item, ...items]);
      select(item);
      setCreateOpen(false);
    },
    [select],
  );

  return {
    platform,
    connected,
    cloudList,
    started,
    signInOpen,
    setSignInOpen,
    createOpen,
    setCreateOpen,
    onConnected,
    signOut,
    createWorkspace,
  };
}

export type Session = ReturnType<typeof useSession>;
