<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="de_DE">
    <context>
        <name>AboutBox</name>
        <message>
            <source>About</source>
            <translation>Info</translation>
        </message>
        <message>
            <source>File fragmentation viewer</source>
            <translation>Anzeige der Dateifragmentierung</translation>
        </message>
        <message>
            <source>for local disks</source>
            <translation>für lokale Datenträger</translation>
        </message>
        <message>
            <source>OK</source>
            <translation>OK</translation>
        </message>
        <message>
            <source>Licence: GNU GPL 2.0 or later</source>
            <translation>Lizenz: GNU GPL 2.0 oder neuer</translation>
        </message>
    </context>
    <context>
        <name>CTessalyApp</name>
        <message>
            <source>The user guide was not found. It belongs in %1 or %2.</source>
            <translation>Das Benutzerhandbuch wurde nicht gefunden. Es gehört nach %1 oder %2.</translation>
        </message>
        <message>
            <source>Tessaly runs as root, so it does not start a browser with root's rights. The user guide is at %1.</source>
            <translation>Tessaly läuft als root und startet daher keinen Browser mit root-Rechten. Das Benutzerhandbuch liegt unter %1.</translation>
        </message>
        <message>
            <source>The user guide could not be opened with the desktop's default program. It is at %1.</source>
            <translation>Das Benutzerhandbuch konnte mit dem Standardprogramm des Desktops nicht geöffnet werden. Es liegt unter %1.</translation>
        </message>
    </context>
    <context>
        <name>DefragCommands</name>
        <message>
            <source>Defragment as Administrator…</source>
            <translation>Als Administrator defragmentieren…</translation>
        </message>
        <message>
            <source>The file system of %1 (%2) has no defragmentation interface, so its files cannot be defragmented here. Nothing was changed.</source>
            <translation>Das Dateisystem von %1 (%2) hat keine Schnittstelle zum Defragmentieren, daher können seine Dateien hier nicht defragmentiert werden. Es wurde nichts geändert.</translation>
        </message>
        <message>
            <source>One of the files shares its data with another file or a snapshot (reflink). Defragmenting all of it gives it its own copy of that data, which takes more disk space; otherwise its shared data stays where it is, and on btrfs only the rest of the file is defragmented.

Give that file its own copy and defragment all of it?</source>
            <translation>Eine der Dateien teilt ihre Daten mit einer anderen Datei oder einem Snapshot (Reflink). Wird sie ganz defragmentiert, erhält sie eine eigene Kopie dieser Daten, was mehr Speicherplatz belegt; andernfalls bleiben ihre geteilten Daten, wo sie sind, und auf btrfs wird nur der Rest der Datei defragmentiert.

Dieser Datei eine eigene Kopie geben und sie ganz defragmentieren?</translation>
        </message>
        <message>
            <source>%1 of the files share their data with other files or snapshots (reflinks). Defragmenting all of them gives each its own copy of that data, which takes more disk space; otherwise their shared data stays where it is, and on btrfs only the rest of each file is defragmented.

Give those files their own copies and defragment all of them?</source>
            <translation>%1 der Dateien teilen ihre Daten mit anderen Dateien oder Snapshots (Reflinks). Werden sie ganz defragmentiert, erhält jede eine eigene Kopie dieser Daten, was mehr Speicherplatz belegt; andernfalls bleiben ihre geteilten Daten, wo sie sind, und auf btrfs wird nur der Rest jeder Datei defragmentiert.

Diesen Dateien eigene Kopien geben und sie ganz defragmentieren?</translation>
        </message>
        <message>
            <source>&amp;Defragment</source>
            <translation>&amp;Defragmentieren</translation>
        </message>
        <message>
            <source>Defragment 1 file in %1?</source>
            <translation>1 Datei in %1 defragmentieren?</translation>
        </message>
        <message>
            <source>Defragment %1 files in %2?</source>
            <translation>%1 Dateien in %2 defragmentieren?</translation>
        </message>
        <message>
            <source>Defragmenting folder %1</source>
            <translation>Ordner %1 wird defragmentiert</translation>
        </message>
        <message>
            <source>The last analysis found no fragmented files in %1 or in the folders below it. Run Analyse first.</source>
            <translation>Die letzte Analyse hat in %1 und den Ordnern darunter keine fragmentierten Dateien gefunden. Führen Sie zuerst „Analysieren“ aus.</translation>
        </message>
        <message>
            <source>Defragmenting %1</source>
            <translation>%1 wird defragmentiert</translation>
        </message>
        <message>
            <source>Defragmenting %1 files</source>
            <translation>%1 Dateien werden defragmentiert</translation>
        </message>
    </context>
    <context>
        <name>DriveNames</name>
        <message>
            <source>Local Disk</source>
            <translation>Lokaler Datenträger</translation>
        </message>
    </context>
    <context>
        <name>ElevatedDefrag</name>
        <message>
            <source>pkexec could not be started: %1</source>
            <translation>pkexec konnte nicht gestartet werden: %1</translation>
        </message>
        <message>
            <source>Authentication was cancelled; those files were not changed.</source>
            <translation>Die Authentifizierung wurde abgebrochen; diese Dateien wurden nicht geändert.</translation>
        </message>
        <message>
            <source>Defragmenting as administrator did not finish%1.</source>
            <translation>Das Defragmentieren als Administrator wurde nicht abgeschlossen%1.</translation>
        </message>
        <message>
            <source>Authentication was refused; those files were not changed.</source>
            <translation>Die Authentifizierung wurde verweigert; diese Dateien wurden nicht geändert.</translation>
        </message>
        <message>
            <source>pkexec refused to run the defragmentation (%1); those files were not changed.</source>
            <translation>pkexec hat das Defragmentieren nicht ausgeführt (%1); diese Dateien wurden nicht geändert.</translation>
        </message>
    </context>
    <context>
        <name>tessaly</name>
        <message>
            <source>defragmented</source>
            <translation>defragmentiert</translation>
        </message>
        <message>
            <source>folders are not moved by the file system's defragmentation interface</source>
            <translation>Ordner werden von der Defragmentierungsschnittstelle des Dateisystems nicht verschoben</translation>
        </message>
        <message>
            <source>the file system has no defragmentation interface</source>
            <translation>das Dateisystem hat keine Schnittstelle zum Defragmentieren</translation>
        </message>
        <message>
            <source>the volume could not be opened</source>
            <translation>das Volume konnte nicht geöffnet werden</translation>
        </message>
        <message>
            <source>the file system is mounted read-only</source>
            <translation>das Dateisystem ist schreibgeschützt eingehängt</translation>
        </message>
        <message>
            <source>no write permission for the file or its folder</source>
            <translation>keine Schreibberechtigung für die Datei oder ihren Ordner</translation>
        </message>
        <message>
            <source>the file is immutable or append-only</source>
            <translation>die Datei ist unveränderlich oder nur erweiterbar</translation>
        </message>
        <message>
            <source>the file system allows this to administrators only</source>
            <translation>das Dateisystem erlaubt dies nur Administratoren</translation>
        </message>
        <message>
            <source>not enough free space</source>
            <translation>nicht genug freier Speicherplatz</translation>
        </message>
        <message>
            <source>the file system found no room for it in fewer pieces</source>
            <translation>das Dateisystem fand keinen Platz für sie in weniger Stücken</translation>
        </message>
        <message>
            <source>the file is compressed, and btrfs keeps compressed data in pieces of at most 128 KiB</source>
            <translation>die Datei ist komprimiert, und btrfs speichert komprimierte Daten in Stücken von höchstens 128 KiB</translation>
        </message>
        <message>
            <source>the file is in use (locked, running, or changed meanwhile)</source>
            <translation>die Datei wird verwendet (gesperrt, ausgeführt oder inzwischen geändert)</translation>
        </message>
        <message>
            <source>shared extents (the file shares its data with another file or snapshot)</source>
            <translation>geteilte Extents (die Datei teilt ihre Daten mit einer anderen Datei oder einem Snapshot)</translation>
        </message>
        <message>
            <source>this xfs has only the extent swap, which on this kernel leaves the file system unmountable after a power cut</source>
            <translation>dieses xfs hat nur den Extent-Tausch, nach dem dieser Kernel das Dateisystem bei einem Stromausfall nicht mehr einhängen kann</translation>
        </message>
        <message>
            <source>the file system cannot move this file's data</source>
            <translation>das Dateisystem kann die Daten dieser Datei nicht verschieben</translation>
        </message>
        <message>
            <source>not a regular file</source>
            <translation>keine reguläre Datei</translation>
        </message>
        <message>
            <source>the file is no longer there</source>
            <translation>die Datei ist nicht mehr vorhanden</translation>
        </message>
        <message>
            <source>the file is no longer fragmented</source>
            <translation>die Datei ist nicht mehr fragmentiert</translation>
        </message>
        <message>
            <source>the file is in a read-only snapshot</source>
            <translation>die Datei liegt in einem schreibgeschützten Snapshot</translation>
        </message>
        <message>
            <source>shared extents kept (the parts shared with another file or snapshot were left in place)</source>
            <translation>geteilte Extents behalten (die mit einer anderen Datei oder einem Snapshot geteilten Teile blieben, wo sie waren)</translation>
        </message>
        <message>
            <source>cancelled while it was being moved (the file is whole, as far as it got)</source>
            <translation>beim Verschieben abgebrochen (die Datei ist vollständig, so weit es kam)</translation>
        </message>
        <message>
            <source>the kernel refused the move</source>
            <translation>der Kernel hat das Verschieben abgelehnt</translation>
        </message>
        <message>
            <source>the file system left it in more pieces than before</source>
            <translation>das Dateisystem hat sie in mehr Stücken hinterlassen als zuvor</translation>
        </message>
        <message>
            <source>the file system reported an error</source>
            <translation>das Dateisystem hat einen Fehler gemeldet</translation>
        </message>
        <message>
            <source>the file system left it in %1 pieces, more than before</source>
            <translation>das Dateisystem hat sie in %1 Stücken hinterlassen, mehr als zuvor</translation>
        </message>
        <message>
            <source>it moved nothing and reported no error</source>
            <translation>er hat nichts verschoben und keinen Fehler gemeldet</translation>
        </message>
        <message>
            <source>Compressed</source>
            <translation>Komprimiert</translation>
        </message>
        <message>
            <source>Fragmented, shared</source>
            <translation>Fragmentiert, geteilt</translation>
        </message>
        <message>
            <source>Fragmented</source>
            <translation>Fragmentiert</translation>
        </message>
        <message>
            <source>Shared</source>
            <translation>Geteilt</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>Name</translation>
        </message>
        <message>
            <source>Size</source>
            <translation>Größe</translation>
        </message>
        <message>
            <source>Frag</source>
            <translation>Frag.</translation>
        </message>
        <message>
            <source>Fragments</source>
            <translation>Fragmente</translation>
        </message>
        <message>
            <source>Date Modified</source>
            <translation>Änderungsdatum</translation>
        </message>
        <message>
            <source>Start VCN</source>
            <translation>Start-VCN</translation>
        </message>
        <message>
            <source>End VCN</source>
            <translation>End-VCN</translation>
        </message>
        <message>
            <source>Start LCN</source>
            <translation>Start-LCN</translation>
        </message>
        <message>
            <source>Status</source>
            <translation>Status</translation>
        </message>
        <message>
            <source>%1 file</source>
            <translation>%1 Datei</translation>
        </message>
        <message>
            <source>%1 files</source>
            <translation>%1 Dateien</translation>
        </message>
        <message>
            <source>Nothing was changed (dry run).</source>
            <translation>Es wurde nichts geändert (Probelauf).</translation>
        </message>
        <message>
            <source>Files that would be defragmented: %1 of %2</source>
            <translation>Dateien, die defragmentiert würden: %1 von %2</translation>
        </message>
        <message>
            <source>Files defragmented: %1 of %2</source>
            <translation>Defragmentierte Dateien: %1 von %2</translation>
        </message>
        <message>
            <source>Fragments in those files: %1 before, %2 after</source>
            <translation>Fragmente in diesen Dateien: %1 vorher, %2 nachher</translation>
        </message>
        <message>
            <source>Defragmented in part: %1</source>
            <translation>Teilweise defragmentiert: %1</translation>
        </message>
        <message>
            <source>Would be defragmented in part: %1</source>
            <translation>Würden teilweise defragmentiert: %1</translation>
        </message>
        <message>
            <source>Not defragmented: %1</source>
            <translation>Nicht defragmentiert: %1</translation>
        </message>
        <message>
            <source>Cancelled: %1 not started</source>
            <translation>Abgebrochen: %1 nicht begonnen</translation>
        </message>
        <message>
            <source>Folders %1 / %2</source>
            <translation>Ordner %1 / %2</translation>
        </message>
        <message>
            <source>Inline</source>
            <translation>Eingebettet</translation>
        </message>
        <message>
            <source>Delayed</source>
            <translation>Verzögert</translation>
        </message>
        <message>
            <source>Unwritten</source>
            <translation>Nicht geschrieben</translation>
        </message>
        <message>
            <source>Hole</source>
            <translation>Loch</translation>
        </message>
        <message>
            <source>permission denied</source>
            <translation>Zugriff verweigert</translation>
        </message>
        <message>
            <source>vanished during the analysis</source>
            <translation>während der Analyse verschwunden</translation>
        </message>
        <message>
            <source>I/O error: %1</source>
            <translation>E/A-Fehler: %1</translation>
        </message>
        <message>
            <source>I/O error</source>
            <translation>E/A-Fehler</translation>
        </message>
        <message>
            <source>on another mount</source>
            <translation>auf einem anderen Einhängepunkt</translation>
        </message>
        <message>
            <source>replaced during the analysis, not followed</source>
            <translation>während der Analyse ersetzt, nicht verfolgt</translation>
        </message>
        <message>
            <source>could not be read</source>
            <translation>konnte nicht gelesen werden</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CAnalyseDlg</name>
        <message>
            <source>Analysing %1...</source>
            <translation>%1 wird analysiert...</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CDefragProgressDlg</name>
        <message>
            <source>Looking for shared data</source>
            <translation>Suche nach geteilten Daten</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CExtentPicture</name>
        <message>
            <source>File</source>
            <translation>Datei</translation>
        </message>
        <message>
            <source>Volume</source>
            <translation>Volume</translation>
        </message>
        <message>
            <source>Run %1 of %2: VCN %3 to %4, no clusters on disk, %5 clusters long</source>
            <translation>Lauf %1 von %2: VCN %3 bis %4, keine Cluster auf dem Datenträger, %5 Cluster lang</translation>
        </message>
        <message>
            <source>Run %1 of %2: VCN %3 to %4, LCN %5, %6 clusters</source>
            <translation>Lauf %1 von %2: VCN %3 bis %4, LCN %5, %6 Cluster</translation>
        </message>
        <message>
            <source>%1 runs fall on this pixel</source>
            <translation>%1 Läufe fallen auf dieses Pixel</translation>
        </message>
        <message>
            <source>Runs: %1. Pieces on the disk: %2. Runs without clusters: %3.</source>
            <translation>Abschnitte: %1. Stücke auf dem Datenträger: %2. Abschnitte ohne Cluster: %3.</translation>
        </message>
        <message>
            <source>They lie between %1 % and %2 % of the volume.</source>
            <translation>Sie liegen zwischen %1 % und %2 % des Datenträgers.</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CFileInfoDlg</name>
        <message>
            <source>In %1</source>
            <translation>In %1</translation>
        </message>
        <message>
            <source>File Information</source>
            <translation>Dateiinformationen</translation>
        </message>
        <message>
            <source>Size</source>
            <translation>Größe</translation>
        </message>
        <message>
            <source>Last Modified</source>
            <translation>Zuletzt geändert</translation>
        </message>
        <message>
            <source>Fragmentation</source>
            <translation>Fragmentierung</translation>
        </message>
        <message>
            <source>Fragments</source>
            <translation>Fragmente</translation>
        </message>
        <message>
            <source>Total Clusters</source>
            <translation>Cluster gesamt</translation>
        </message>
        <message>
            <source>Created</source>
            <translation>Erstellt</translation>
        </message>
        <message>
            <source>Last Accessed</source>
            <translation>Letzter Zugriff</translation>
        </message>
        <message>
            <source>Uncompressed Clusters</source>
            <translation>Unkomprimierte Cluster</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Schließen</translation>
        </message>
        <message>
            <source>Folder</source>
            <translation>Ordner</translation>
        </message>
        <message>
            <source>(estimated)</source>
            <translation>(geschätzt)</translation>
        </message>
        <message>
            <source>Name</source>
            <translation>Name</translation>
        </message>
        <message>
            <source>Extents</source>
            <translation>Extents</translation>
        </message>
        <message>
            <source>Runs of the file and their places on the volume</source>
            <translation>Abschnitte der Datei und ihre Lage auf dem Datenträger</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CFileView</name>
        <message>
            <source> Total files : %1</source>
            <translation> Dateien gesamt : %1</translation>
        </message>
        <message>
            <source> Fragmented files : %1</source>
            <translation> Fragmentierte Dateien : %1</translation>
        </message>
        <message>
            <source> %1 counts estimated: run as root for exact counts</source>
            <translation> %1 Zählungen geschätzt: als root ausführen für genaue Zählungen</translation>
        </message>
        <message>
            <source>&amp;Info</source>
            <translation>&amp;Info</translation>
        </message>
        <message>
            <source>&amp;Defrag</source>
            <translation>&amp;Defragmentieren</translation>
        </message>
        <message>
            <source>1 folder</source>
            <translation>1 Ordner</translation>
        </message>
        <message>
            <source>%1 folders</source>
            <translation>%1 Ordner</translation>
        </message>
        <message>
            <source>1 file</source>
            <translation>1 Datei</translation>
        </message>
        <message>
            <source>%1 files</source>
            <translation>%1 Dateien</translation>
        </message>
        <message>
            <source> Analysed %1, %2: %3 fragmented, %4 unreadable</source>
            <translation> Analysiert %1, %2: %3 fragmentiert, %4 nicht lesbar</translation>
        </message>
        <message>
            <source> No fragmented files</source>
            <translation> Keine fragmentierten Dateien</translation>
        </message>
        <message>
            <source> Not analysed</source>
            <translation> Nicht analysiert</translation>
        </message>
        <message>
            <source> Analysis cancelled</source>
            <translation> Analyse abgebrochen</translation>
        </message>
        <message>
            <source>, 1 other file system not entered</source>
            <translation>, 1 anderes Dateisystem nicht betreten</translation>
        </message>
        <message>
            <source>, %1 other file systems not entered</source>
            <translation>, %1 andere Dateisysteme nicht betreten</translation>
        </message>
        <message>
            <source> Fragmented files in subfolders : %1</source>
            <translation> Fragmentierte Dateien in Unterordnern : %1</translation>
        </message>
        <message>
            <source>&amp;Open Containing Folder</source>
            <translation>Übergeordneten &amp;Ordner öffnen</translation>
        </message>
        <message>
            <source>&amp;Copy Path</source>
            <translation>Pfad &amp;kopieren</translation>
        </message>
        <message>
            <source>The folder %1 could not be opened with the desktop's file manager.</source>
            <translation>Der Ordner %1 konnte mit der Dateiverwaltung des Desktops nicht geöffnet werden.</translation>
        </message>
        <message>
            <source>Fragmented entries</source>
            <translation>Fragmentierte Einträge</translation>
        </message>
        <message>
            <source>The fragmented entries of the folder selected in the folder tree</source>
            <translation>Die fragmentierten Einträge des im Ordnerbaum gewählten Ordners</translation>
        </message>
        <message>
            <source> Hidden entries not analysed yet</source>
            <translation> Versteckte Einträge noch nicht analysiert</translation>
        </message>
        <message>
            <source>State</source>
            <translation>Zustand</translation>
        </message>
        <message>
            <source>Last Analyse</source>
            <translation>Letzte Analyse</translation>
        </message>
        <message>
            <source>Hidden entries</source>
            <translation>Versteckte Einträge</translation>
        </message>
        <message>
            <source>Total files</source>
            <translation>Dateien gesamt</translation>
        </message>
        <message>
            <source>Fragmented files</source>
            <translation>Fragmentierte Dateien</translation>
        </message>
        <message>
            <source>Estimates</source>
            <translation>Schätzungen</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CFolderView</name>
        <message>
            <source>&amp;Analyse</source>
            <translation>&amp;Analysieren</translation>
        </message>
        <message>
            <source>Defrag &amp;Folder</source>
            <translation>&amp;Ordner defragmentieren</translation>
        </message>
        <message>
            <source>&amp;Volume Map…</source>
            <translation>&amp;Volume-Karte…</translation>
        </message>
        <message>
            <source>%1 was unmounted during Analyse: what it shows of that disk is incomplete.</source>
            <translation>%1 wurde während der Analyse ausgehängt: was für diesen Datenträger angezeigt wird, ist unvollständig.</translation>
        </message>
        <message>
            <source>Folders</source>
            <translation>Ordner</translation>
        </message>
        <message>
            <source>The local disks and their folders. %1. %2.</source>
            <translation>Die lokalen Datenträger und ihre Ordner. %1. %2.</translation>
        </message>
        <message>
            <source>Red check mark: holds fragmented entries</source>
            <translation>Rotes Häkchen: enthält fragmentierte Einträge</translation>
        </message>
        <message>
            <source>Blue check mark: fragmented entries in the folders below</source>
            <translation>Blaues Häkchen: fragmentierte Einträge in Unterordnern</translation>
        </message>
        <message>
            <source>Device: %1</source>
            <translation>Gerät: %1</translation>
        </message>
        <message>
            <source>File system: %1</source>
            <translation>Dateisystem: %1</translation>
        </message>
        <message>
            <source>Size: %1, %2 free</source>
            <translation>Größe: %1, %2 frei</translation>
        </message>
        <message>
            <source>%1 was analysed without hidden entries, so the list lacks them.</source>
            <translation>%1 wurde ohne versteckte Einträge analysiert, daher fehlen sie in der Liste.</translation>
        </message>
        <message>
            <source>Analyse it again now, hidden entries included?</source>
            <translation>Jetzt erneut analysieren, mit versteckten Einträgen?</translation>
        </message>
        <message>
            <source>&amp;Not Now</source>
            <translation>&amp;Nicht jetzt</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CMainFrame</name>
        <message>
            <source>Colu&amp;mns</source>
            <translation>S&amp;palten</translation>
        </message>
        <message>
            <source>&amp;Open Folder…</source>
            <translation>&amp;Ordner öffnen…</translation>
        </message>
        <message>
            <source>Location</source>
            <translation>Adresse</translation>
        </message>
        <message>
            <source>&amp;Location:</source>
            <translation>Adr&amp;esse:</translation>
        </message>
        <message>
            <source>The selected folder; type a folder&apos;s path and press Enter to go there</source>
            <translation>Der ausgewählte Ordner; den Pfad eines Ordners eingeben und mit Eingabe dorthin wechseln</translation>
        </message>
        <message>
            <source>%1 is not a folder of a local disk the tree shows</source>
            <translation>%1 ist kein Ordner eines lokalen Datenträgers im Baum</translation>
        </message>
        <message>
            <source>Open Folder</source>
            <translation>Ordner öffnen</translation>
        </message>
        <message>
            <source>&amp;File</source>
            <translation>&amp;Datei</translation>
        </message>
        <message>
            <source>E&amp;xit</source>
            <translation>&amp;Beenden</translation>
        </message>
        <message>
            <source>&amp;View</source>
            <translation>&amp;Ansicht</translation>
        </message>
        <message>
            <source>File Info</source>
            <translation>Dateiinfo</translation>
        </message>
        <message>
            <source>Entries in Subfolders</source>
            <translation>Einträge in Unterordnern</translation>
        </message>
        <message>
            <source>Sort By</source>
            <translation>Sortieren nach</translation>
        </message>
        <message>
            <source>Refresh</source>
            <translation>Aktualisieren</translation>
        </message>
        <message>
            <source>Volume Map</source>
            <translation>Volume-Karte</translation>
        </message>
        <message>
            <source>&amp;Toolbar</source>
            <translation>&amp;Werkzeugleiste</translation>
        </message>
        <message>
            <source>Toolbar</source>
            <translation>Werkzeugleiste</translation>
        </message>
        <message>
            <source>&amp;Status Bar</source>
            <translation>&amp;Statusleiste</translation>
        </message>
        <message>
            <source>&amp;Action</source>
            <translation>A&amp;ktion</translation>
        </message>
        <message>
            <source>&amp;Analyse</source>
            <translation>&amp;Analysieren</translation>
        </message>
        <message>
            <source>Defrag &amp;Folder</source>
            <translation>&amp;Ordner defragmentieren</translation>
        </message>
        <message>
            <source>Defrag F&amp;ile</source>
            <translation>&amp;Datei defragmentieren</translation>
        </message>
        <message>
            <source>&amp;Volume Map…</source>
            <translation>&amp;Volume-Karte…</translation>
        </message>
        <message>
            <source>&amp;Help</source>
            <translation>&amp;Hilfe</translation>
        </message>
        <message>
            <source>User Guide</source>
            <translation>Benutzerhandbuch</translation>
        </message>
        <message>
            <source>&amp;About Tessaly...</source>
            <translation>Ü&amp;ber Tessaly...</translation>
        </message>
        <message>
            <source>Hidden Entries</source>
            <translation>Versteckte Einträge</translation>
        </message>
        <message>
            <source>Unreadable Entries…</source>
            <translation>Nicht lesbare Einträge…</translation>
        </message>
        <message>
            <source>Open &amp;Recent</source>
            <translation>&amp;Zuletzt geöffnet</translation>
        </message>
        <message>
            <source>&amp;Export List as CSV…</source>
            <translation>Liste als CSV &amp;exportieren…</translation>
        </message>
        <message>
            <source>F&amp;ilter:</source>
            <translation>F&amp;ilter:</translation>
        </message>
        <message>
            <source>Name contains… (Ctrl+F)</source>
            <translation>Name enthält… (Strg+F)</translation>
        </message>
        <message>
            <source>Lists only the entries whose name holds this text, in upper or lower case</source>
            <translation>Zeigt nur die Einträge, deren Name diesen Text enthält, gleich ob groß oder klein geschrieben</translation>
        </message>
        <message>
            <source>%1 of %2</source>
            <translation>%1 von %2</translation>
        </message>
        <message>
            <source>&amp;Clear List</source>
            <translation>Liste &amp;leeren</translation>
        </message>
        <message>
            <source>Export List as CSV</source>
            <translation>Liste als CSV exportieren</translation>
        </message>
        <message>
            <source>CSV files (*.csv)</source>
            <translation>CSV-Dateien (*.csv)</translation>
        </message>
        <message>
            <source>The list could not be written to %1: %2</source>
            <translation>Die Liste konnte nicht nach %1 geschrieben werden: %2</translation>
        </message>
        <message>
            <source>S&amp;ummary</source>
            <translation>Ü&amp;bersicht</translation>
        </message>
        <message>
            <source>Summary</source>
            <translation>Übersicht</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CSummaryPanel</name>
        <message>
            <source>Files by number of fragments:</source>
            <translation>Dateien nach Anzahl der Fragmente:</translation>
        </message>
        <message>
            <source>No folder selected</source>
            <translation>Kein Ordner ausgewählt</translation>
        </message>
        <message>
            <source>Not analysed: Analyse (Ctrl+R) measures this folder and every folder below it.</source>
            <translation>Nicht analysiert: Analysieren (Strg+R) misst diesen Ordner und alle Ordner darunter.</translation>
        </message>
        <message>
            <source>%1 fragmented files, %2, in %3 fragments</source>
            <translation>%1 fragmentierte Dateien, %2, in %3 Fragmenten</translation>
        </message>
        <message>
            <source>Free on the disk: %1 of %2</source>
            <translation>Frei auf dem Datenträger: %1 von %2</translation>
        </message>
        <message>
            <source>%1 fragments</source>
            <translation>%1 Fragmente</translation>
        </message>
        <message>
            <source>The worst:</source>
            <translation>Am stärksten fragmentiert:</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CFragmentChart</name>
        <message>
            <source>Files by number of fragments</source>
            <translation>Dateien nach Anzahl der Fragmente</translation>
        </message>
        <message>
            <source>%1 fragments: %2 files</source>
            <translation>%1 Fragmente: %2 Dateien</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CStatusBar</name>
        <message>
            <source>Status bar</source>
            <translation>Statusleiste</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CUnreadableDlg</name>
        <message>
            <source>Unreadable Entries</source>
            <translation>Nicht lesbare Einträge</translation>
        </message>
        <message>
            <source>The last Analyse of %1 read every entry.</source>
            <translation>Die letzte Analyse von %1 hat jeden Eintrag gelesen.</translation>
        </message>
        <message>
            <source>Entries the last Analyse of %1 could not read: %2</source>
            <translation>Einträge, die die letzte Analyse von %1 nicht lesen konnte: %2</translation>
        </message>
        <message>
            <source>&amp;Copy</source>
            <translation>&amp;Kopieren</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CVolumeMapDlg</name>
        <message>
            <source>Volume Map - %1</source>
            <translation>Volume-Karte - %1</translation>
        </message>
        <message>
            <source>The volume could not be read (%1).</source>
            <translation>Das Volume konnte nicht gelesen werden (%1).</translation>
        </message>
        <message>
            <source>The whole layout, as the file system reports it. The redder a cell, the more of it fragmented entries' data holds.</source>
            <translation>Die ganze Belegung, wie das Dateisystem sie meldet. Je röter eine Zelle, desto mehr von ihr belegen Daten fragmentierter Einträge.</translation>
        </message>
        <message>
            <source>reading the whole layout needs administrator rights</source>
            <translation>das Lesen der ganzen Belegung erfordert Administratorrechte</translation>
        </message>
        <message>
            <source>this file system does not report its layout</source>
            <translation>dieses Dateisystem meldet seine Belegung nicht</translation>
        </message>
        <message>
            <source>Only what Analyse found is drawn: the places of the fragmented entries it kept (%1).</source>
            <translation>Gezeichnet ist nur, was die Analyse gefunden hat: die Orte der fragmentierten Einträge, die sie behalten hat (%1).</translation>
        </message>
        <message>
            <source>Close</source>
            <translation>Schließen</translation>
        </message>
        <message>
            <source>Block size: %1 bytes   Blocks: %2   Free: %3   Fragmented entries' blocks: %4   Blocks per cell: %5</source>
            <translation>Blockgröße: %1 Bytes   Blöcke: %2   Frei: %3   Blöcke fragmentierter Einträge: %4   Blöcke je Zelle: %5</translation>
        </message>
        <message>
            <source>Selected file</source>
            <translation>Ausgewählte Datei</translation>
        </message>
        <message>
            <source>Volume map</source>
            <translation>Datenträgerkarte</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CVolumeMapView</name>
        <message>
            <source>Fragmented entries' data</source>
            <translation>Daten fragmentierter Einträge</translation>
        </message>
        <message>
            <source>Other file data</source>
            <translation>Andere Dateidaten</translation>
        </message>
        <message>
            <source>File-system metadata</source>
            <translation>Dateisystem-Metadaten</translation>
        </message>
        <message>
            <source>Free space</source>
            <translation>Freier Speicherplatz</translation>
        </message>
        <message>
            <source>Not known</source>
            <translation>Unbekannt</translation>
        </message>
        <message>
            <source>Blocks %1 to %2</source>
            <translation>Blöcke %1 bis %2</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::CWorkerDialog</name>
        <message>
            <source>Cancel</source>
            <translation>Abbrechen</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::FileListModel</name>
        <message>
            <source>Extra Read Time</source>
            <translation>Zusätzliche Lesezeit</translation>
        </message>
        <message>
            <source>Slowdown</source>
            <translation>Verlangsamung</translation>
        </message>
        <message>
            <source>Average Piece Size</source>
            <translation>Mittlere Teilgröße</translation>
        </message>
        <message>
            <source>Pieces per GiB</source>
            <translation>Teile je GiB</translation>
        </message>
        <message>
            <source>Verdict</source>
            <translation>Urteil</translation>
        </message>
        <message>
            <source>What its pieces cost on each whole read, beyond a read of the same bytes in the fewest pieces its file system allows</source>
            <translation>Was seine Teile bei jedem vollständigen Lesen mehr kosten als dieselben Bytes in den wenigsten Teilen, die sein Dateisystem zulässt</translation>
        </message>
        <message>
            <source>How many times longer a whole read takes in these pieces than in the fewest</source>
            <translation>Wie viel Mal länger ein vollständiges Lesen in diesen Teilen dauert als in den wenigsten</translation>
        </message>
        <message>
            <source>Its bytes on the disk divided by its pieces</source>
            <translation>Seine Bytes auf dem Datenträger, geteilt durch seine Teile</translation>
        </message>
        <message>
            <source>Its pieces for each GiB of its bytes on the disk</source>
            <translation>Seine Teile je GiB seiner Bytes auf dem Datenträger</translation>
        </message>
        <message>
            <source>Whether defragmenting it is worth it; File Information says why</source>
            <translation>Ob sich das Defragmentieren lohnt; die Dateiinformationen sagen, warum</translation>
        </message>
        <message>
            <source>Folder</source>
            <translation>Ordner</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::Units</name>
        <message>
            <source>1 byte</source>
            <translation>1 Byte</translation>
        </message>
        <message>
            <source>%1 bytes</source>
            <translation>%1 Bytes</translation>
        </message>
        <message>
            <source>%1 KB</source>
            <translation>%1 KB</translation>
        </message>
        <message>
            <source>%1 MB</source>
            <translation>%1 MB</translation>
        </message>
        <message>
            <source>%1 GB</source>
            <translation>%1 GB</translation>
        </message>
        <message>
            <source>%1 TB</source>
            <translation>%1 TB</translation>
        </message>
        <message>
            <source>%1 PB</source>
            <translation>%1 PB</translation>
        </message>
        <message>
            <source>%1 EB</source>
            <translation>%1 EB</translation>
        </message>
    </context>
    <context>
        <name>tessaly::ui::UnreadableModel</name>
        <message>
            <source>Path</source>
            <translation>Pfad</translation>
        </message>
        <message>
            <source>Reason</source>
            <translation>Grund</translation>
        </message>
    </context>
    <context>
        <name>VerdictText</name>
        <message>
            <source>Worth it</source>
            <translation>Lohnt sich</translation>
        </message>
        <message>
            <source>Marginal</source>
            <translation>Grenzwertig</translation>
        </message>
        <message>
            <source>Not worth it</source>
            <translation>Lohnt sich nicht</translation>
        </message>
        <message>
            <source>%1 worth defragmenting, %2 marginal, %3 not worth it: their pieces cost %4 more on each whole read.</source>
            <translation>%1 lohnen das Defragmentieren, %2 grenzwertig, %3 lohnen es nicht: ihre Teile kosten bei jedem vollständigen Lesen %4 mehr.</translation>
        </message>
        <message>
            <source>1 file will fragment again as it is written.</source>
            <translation>1 Datei wird beim Schreiben wieder fragmentieren.</translation>
        </message>
        <message>
            <source>%1 files will fragment again as they are written.</source>
            <translation>%1 Dateien werden beim Schreiben wieder fragmentieren.</translation>
        </message>
        <message>
            <source>1 file will fragment again: copy-on-write rewrites it in place; a folder with chattr +C (no copy-on-write, which also turns off checksums) keeps new copies in one piece.</source>
            <translation>1 Datei wird wieder fragmentieren: Copy-on-Write schreibt sie bei jeder Änderung neu; ein Ordner mit chattr +C (kein Copy-on-Write, was auch die Prüfsummen abschaltet) hält neue Kopien in einem Stück.</translation>
        </message>
        <message>
            <source>%1 files will fragment again: copy-on-write rewrites them in place; a folder with chattr +C (no copy-on-write, which also turns off checksums) keeps new copies in one piece.</source>
            <translation>%1 Dateien werden wieder fragmentieren: Copy-on-Write schreibt sie bei jeder Änderung neu; ein Ordner mit chattr +C (kein Copy-on-Write, was auch die Prüfsummen abschaltet) hält neue Kopien in einem Stück.</translation>
        </message>
        <message>
            <source>1 file will fragment again: preallocating it before it is written keeps it in one piece.</source>
            <translation>1 Datei wird wieder fragmentieren: vor dem Schreiben vorab belegt, bleibt sie in einem Stück.</translation>
        </message>
        <message>
            <source>%1 files will fragment again: preallocating them before they are written keeps them in one piece.</source>
            <translation>%1 Dateien werden wieder fragmentieren: vor dem Schreiben vorab belegt, bleiben sie in einem Stück.</translation>
        </message>
    </context>
</TS>
